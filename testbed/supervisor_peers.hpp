// Every outside peer of the supervisor, each a real server on the loopback address: the
// main store, the second store (with its password), the media server reading the rules
// file, the core API and the endpoint adapters, one per row of the host's table of
// adapters, each on a free port. For benchmarks of the whole server.
#pragma once

#include <string>

#include "testbed/adapter_stand_in.hpp"
#include "testbed/core_api.hpp"
#include "testbed/media_server.hpp"
#include "testbed/redis_server.hpp"

namespace vanta::kel::testbed {

struct SupervisorPeers {
    // `endpoints`: the rows of the adapters (tork::ENDPOINTS).
    template <class Rows>
    SupervisorPeers(const std::string& rules_path, const std::string& b8_password,
                    const Rows& endpoints)
        : store_b8(b8_password), adapters(endpoints, AdapterStandIns::Ports::Free) {
        media.rules_path(rules_path);
    }

    RedisServer store;
    RedisServer store_b8;
    MediaServerStandIn media;
    CoreApiStandIn core;
    AdapterStandIns adapters;
};

}  // namespace vanta::kel::testbed
