/*
 * Supplies a rules document with no channels in it, as a starting point that the caller may alter
 * freely. The JSON text is parsed on first use and later calls copy the parsed value. The lists
 * that channel cleaning and the input and output entries work on, such as Cameras, Streams and the
 * streams of LivePullSettings, must stay in the text even when empty, because that code looks them
 * up with at(), which throws on a missing key.
 */
#include <vanta/kel/vex/client.hpp>

namespace vanta::kel::vex {

namespace {

// The media server's rules document without any channel. Member order is part of the
// file format; the hash values are texts the media server gave and are never changed.
constexpr const char* TEMPLATE = R"({
    "SyncResponse": {
        "status": "success",
        "StreamCheckerMode": false,
        "UniqueVisitors": false,
        "RoutesHash": "",
        "Routes": [],
        "IpRanges": [],
        "ServerAuthorizationProperties": {"ServerAuthPropertiesHash": ""},
        "CamerasHash": "1543019494341",
        "Cameras": [],
        "StreamsHash": "1543019719069",
        "Streams": [],
        "RtmpSettings": {
            "hash": "1543020503187",
            "interfaces": [{"ip": "0.0.0.0", "port": 1925}],
            "login": "",
            "password": "",
            "duration": 6,
            "chunk_count": 6,
            "dash_template": "TIME",
            "protocols": [],
            "apps": [{
                "app": "liven",
                "login": "",
                "password": "",
                "duration": 6,
                "chunk_count": 6,
                "dash_template": "TIME",
                "protocols": ["RTMP"]
            }],
            "abr": []
        },
        "RtspSettings": {"hash": "", "interfaces": []},
        "IcecastSettings": {"hash": "", "interfaces": []},
        "LivePullSettings": {"hash": "1543012321177", "streams": []},
        "RtmpPublishSettings": {"hash": "", "settings": []},
        "RtspPublishSettings": {"hash": "", "settings": []},
        "ManagedTasks": {"hash": "0", "tasks": []},
        "HlsDRMSettings": {"hash": "0", "url": "", "key": "", "KeyServerSettings": {}},
        "HttpOriginApps": {"hash": "1543019435236", "apps": [{"name": "liven"}]},
        "Aliases": {"hash": "0", "settings": []},
        "DataSlicesInfo": {"hash": "1", "data_slices": [{"id": "39551", "tz": 0}]},
        "UDPSenderSettings": {"hash": "0", "settings": []},
        "PayPerPublishSettings": {"hash": "0", "url": "", "auth_group_interval": 500, "apps": []},
        "DvrSettings": {"hash": "0", "settings": []},
        "UserAgentGroupSettings": {"hash": "0", "settings": []},
        "RefererGroupSettings": {"hash": "0", "settings": []},
        "VideoEncodersInfo": {"hash": "0", "encoders": []},
        "AudioEncodersInfo": {"hash": "0", "encoders": []},
        "StreamOverrideSettings": {"hash": "0", "settings": []},
        "IcecastStreamSettings": {"hash": "0", "settings": []},
        "ServerSettings": {"MaxCacheSize": 16384, "MaxFileCacheSize": 8192, "LogMode": "info"}
    }
})";

}  // namespace

json rules_template() {
    // The language runs this initialisation once even if several threads arrive together, and the
    // value is const, so later calls just read it. If parsing throws, the static stays
    // uninitialised and the next call tries again; a mistake in the text thus shows at run time,
    // not when building.
    static const json tmpl = parse_json(TEMPLATE);
    return tmpl;  // a deep copy
}

}  // namespace vanta::kel::vex
