#include <malloc.h>

#include <memory>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/commands.hpp>
#include <vanta/kel/maes/server.hpp>

namespace vanta::kel::maes {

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

    auto wep = std::make_unique<tork::EPClient>(WEP_NAME, settings.wep_port, WEP_TIMEOUT, false,
                                                settings.wep);
    auto vex = std::make_unique<vex::VEXClient>(settings.vex);
    auto fep = std::make_unique<tork::EPClient>(FEP_NAME, settings.fep_port, FEP_TIMEOUT, false,
                                                settings.fep);
    EventLoop loop(settings.loop, EndpointClients{wep.get(), vex.get(), fep.get()});

    if (!args.single) {
        // The threads run for the life of the process and are never joined; what they
        // use is kept alive with them.
        wep->monitor().release()->start();
        // The checker made here only hands out its thread, which builds its own.
        new vex::VEXChecker(false, settings.checker);
        vex::VEXChecker::thread(settings.checker).detach();
        fep->monitor().release()->start();
        wep.release();
        vex.release();
        fep.release();
    }
    loop.run(stop);
}

void use_one_malloc_arena() {
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace vanta::kel::maes
