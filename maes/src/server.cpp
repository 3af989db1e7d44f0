#include <malloc.h>

#include <memory>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/maes/server.hpp>

namespace vanta::kel::maes {

AdapterSettingsByName default_adapter_settings() {
    AdapterSettingsByName adapters;
    for (const tork::Endpoint& ep : tork::ENDPOINTS) adapters[std::string(ep.name)].port = ep.port;
    return adapters;
}

std::vector<std::unique_ptr<tork::EPClient>> adapter_clients(
    const AdapterSettingsByName& adapters) {
    std::vector<std::unique_ptr<tork::EPClient>> clients;
    for (const tork::Endpoint& ep : tork::ENDPOINTS) {
        const AdapterSettings& adapter = adapters.at(std::string(ep.name));
        clients.push_back(std::make_unique<tork::EPClient>(std::string(ep.name), adapter.port,
                                                           ep.timeout, false, adapter.client));
    }
    return clients;
}

EndpointClients endpoint_clients(vex::VEXClient* vex,
                                 const std::vector<std::unique_ptr<tork::EPClient>>& adapters) {
    EndpointClients clients{{vex::ENDPOINT_NAME, vex}};
    for (const auto& adapter : adapters) clients.push_back({adapter->name, adapter.get()});
    return clients;
}

std::vector<std::string> endpoint_names() {
    std::vector<std::string> names{vex::ENDPOINT_NAME};
    for (const tork::Endpoint& ep : tork::ENDPOINTS) names.emplace_back(ep.name);
    return names;
}

void run_server(const Args& args) {
    run_server(args, ServerSettings{});
}

void run_server(const Args& args, ServerSettings settings, const std::function<bool()>& stop) {
    log::set_level(args.verbose ? log::Level::Debug : log::Level::Info);
    log::info("maestro starting");
    // A store older than Redis 7.0 is named here, once; the server starts all the same.
    check_redis_version(settings.loop.broker.store);
    if (!args.single) check_redis_version(settings.checker.store_b8);
    functions::schedule_premium_cache_updates(PREMIUM_CACHE_INTERVAL_HOURS);

    auto vex = std::make_unique<vex::VEXClient>(settings.vex);
    auto adapters = adapter_clients(settings.adapters);
    EventLoop loop(settings.loop, endpoint_clients(vex.get(), adapters));

    if (!args.single) {
        // The threads run for the life of the process and are never joined; what they
        // use is kept alive with them. The first adapter's monitor starts before the
        // checker, the other adapters' after it.
        auto adapter = adapters.begin();
        if (adapter != adapters.end()) (*adapter++)->monitor().release()->start();
        // The checker made here only hands out its thread, which builds its own.
        new vex::VEXChecker(false, settings.checker);
        vex::VEXChecker::thread(settings.checker).detach();
        for (; adapter != adapters.end(); ++adapter) (*adapter)->monitor().release()->start();
        vex.release();
        for (auto& client : adapters) client.release();
    }
    loop.run(stop);
}

void limit_malloc_arenas() {
    ::mallopt(M_ARENA_MAX, MALLOC_ARENAS);
}

}  // namespace vanta::kel::maes
