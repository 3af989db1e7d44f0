// The media server's status documents as the management API serves them, for tests and
// benchmarks of the stream checker: builders for the documents' entries and the scripting
// of the four GET routes on the stand-in's management server, with their failure modes.
#pragma once

#include <string>
#include <testbed/scripted_server.hpp>
#include <vanta/kel/json.hpp>
#include <vector>

namespace vanta::kel::testbed {

// The four status documents, under the management API's path prefix.
inline constexpr const char* kInputStatusPath = "/manage/mpeg2ts_status";
inline constexpr const char* kSrtStatsPath = "/manage/srt_receiver_stats";
inline constexpr const char* kOutputSettingsPath = "/manage/rtmp_settings";
inline constexpr const char* kOutputStatusPath = "/manage/rtmp_status";

// One output stream entry of /rtmp_status. Empty texts leave the field out.
struct OutputStream {
    std::string strm;
    long long bandwidth = 1500000;
    std::string vcodec = "H264";
    std::string acodec = "AAC";
    std::string protocol = "HLS";
    bool with_bandwidth = true;
};
json output_stream_entry(const OutputStream& stream);
// {"app": uid, "streams": [...]}
json output_application(const std::string& uid, const std::vector<OutputStream>& streams);

// One ABR group of /rtmp_settings: every member belongs to `uid` unless `member_app` is given.
json abr_group(const std::string& uid, const std::vector<std::string>& pipes,
               const std::string& member_app = "");
// {"RtmpSettings": {"abr": [...]}}
json output_settings(const std::vector<json>& groups);

// {"Cameras": [{"id": id, "bw": bw}, ...]}
struct Camera {
    json id;
    json bw;  // null leaves `bw` out
};
json input_status(const std::vector<Camera>& cameras);

struct StatusDocuments {
    json input_status = json::object();
    json srt_stats = json::object();
    json output_settings = json::object();
    json output_status = json::array();
};
// Scripts the four GET routes with 200 and the documents' one-line JSON texts.
void serve_status(ScriptedServer& manage, const StatusDocuments& documents);

// Failure modes of one route.
Answer error_answer(int status, const json& body);  // an error status with a JSON body
Answer not_json_answer();                           // 200 with a body that is not JSON
Answer hanging_answer();                            // accepts and never answers

}  // namespace vanta::kel::testbed
