// Start-up of the supervisor: its clients, its threads and the event loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vanta/kel/maes/cli.hpp>
#include <vanta/kel/maes/event_loop.hpp>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/vex/checker.hpp>
#include <vanta/kel/vex/client.hpp>
#include <vector>

namespace vanta::kel::maes {

// Where the client of one adapter reaches it, and the client's settings.
struct AdapterSettings {
    int port = 0;
    tork::EPClientSettings client;
};
using AdapterSettingsByName = std::map<std::string, AdapterSettings>;
// One entry per row of tork::ENDPOINTS, by endpoint name, at the row's port.
AdapterSettingsByName default_adapter_settings();

// Where the server's parts reach their peers; the defaults are the production addresses.
struct ServerSettings {
    LoopSettings loop;
    vex::VEXClientSettings vex;
    AdapterSettingsByName adapters = default_adapter_settings();
    vex::CheckerSettings checker;
};

// The adapters' clients, one per row of tork::ENDPOINTS in the rows' order, each reaching
// its adapter as its entry of `adapters` says.
std::vector<std::unique_ptr<tork::EPClient>> adapter_clients(const AdapterSettingsByName& adapters);

// The event loop's clients: the media server's first, then the adapters' in their order.
EndpointClients endpoint_clients(vex::VEXClient* vex,
                                 const std::vector<std::unique_ptr<tork::EPClient>>& adapters);
// The names of the server's endpoints, in the order of its clients.
std::vector<std::string> endpoint_names();

// `run_server` with its peers given; returns only when `stop` answers true. With
// threads (no --single) the clients, monitors and checker live as long as the process.
void run_server(const Args& args, ServerSettings settings, const std::function<bool()>& stop = {});

// Keeps the process to a few malloc arenas (MALLOC_ARENAS), whatever the number of cores.
// With one arena for all threads, the rules document the loop holds is laid out among the
// pieces the checker's cycles and the monitors' passes are using at the time; once those
// are freed, the holes between the document's pieces are mostly smaller than a page, and
// no trim gives them back: at 10 000 channels the server stayed some 100 MB above what it
// held. With glibc's default of 8 arenas a core, every thread of the daemon (the checker's
// pool, the monitors, the loop) has an arena of its own, each keeping more free memory in
// scattered pieces, so the resident size creeps up over weeks. A few arenas keep most of
// the passes' pieces apart from the document and bound what the arenas keep between them.
// Called once at start-up, before any thread is made.
inline constexpr int MALLOC_ARENAS = 8;
void limit_malloc_arenas();

}  // namespace vanta::kel::maes
