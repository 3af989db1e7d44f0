// kel-demo: the supervisor at work on this host, inside a private network and mount
// namespace with the stand-ins, a few channels and live HLS made by ffmpeg. It publishes
// the channels, lets the checker measure them, breaks one camera so that its channel
// fails over to its next input group, says where to look, and stops by itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vanta/kel/json.hpp>
#include <vanta/kel/process.hpp>
#include <vanta/kel/tork/constants.hpp>

#include "world.hpp"

namespace vanta::kel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testbed::read_text;

// The flush of std::endl puts each heading on screen before the slow step it announces, and keeps
// it ahead of anything printed later.
void say(const std::string& text) {
    std::cout << "\n==> " << text << std::endl;
}
void note(const std::string& text) {
    std::cout << "    " << text << std::endl;
}

// "wep 8086, fep 8096": every adapter and the port its stand-in listens on.
std::string adapter_ports() {
    std::string text;
    // Only a row after the first gets the ", " in front, so no separator leads or trails.
    for (const auto& row : tork::ENDPOINTS)
        text += (text.empty() ? "" : ", ") + std::string(row.name) + " " + std::to_string(row.port);
    return text;
}

// One live HLS output made by ffmpeg into a folder, for a bounded time.
class LiveStream {
public:
    LiveStream(fs::path folder, int audio_delay) : folder_(std::move(folder)) {
        // A new stream starts in an empty folder: a playlist left by the stream before it would
        // pass for this one's, and its segments would mix with the new ones.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // "-re" makes ffmpeg produce at playing speed, as a live source does, and "-t 150" ends it
        // after 150 s. A key frame every 25 frames at 25 fps is one per second, which lets the
        // one-second segments asked for below begin on a key frame.
        std::vector<std::string> words = {"ffmpeg",       "-nostdin",
                                          "-hide_banner", "-loglevel",
                                          "error",        "-re",
                                          "-f",           "lavfi",
                                          "-i",           "testsrc=size=160x90:rate=25",
                                          "-f",           "lavfi",
                                          "-i",           "sine=frequency=440:sample_rate=48000",
                                          "-t",           "150",
                                          "-c:v",         "libx264",
                                          "-preset",      "ultrafast",
                                          "-pix_fmt",     "yuv420p",
                                          "-g",           "25",
                                          "-c:a",         "aac",
                                          "-b:a",         "64k",
                                          "-ac",          "1"};
        // The filter touches the audio alone and must stand before the output's name to apply to
        // it. An audio_delay of 4 gives "setts=pts=PTS+360000"; with 0 there is no filter and both
        // streams keep their own times.
        if (audio_delay > 0) {
            words.insert(words.end(),
                         {"-bsf:a", "setts=pts=PTS+" + std::to_string(audio_delay * 90000)});
        }
        // The playlist keeps the last 4 segments and older files are deleted, so a reader has a
        // few seconds to fetch a segment after seeing its name. The name chunks.m3u8 has to match
        // the one serve_live reads.
        words.insert(words.end(),
                     {"-f", "hls", "-hls_time", "1", "-hls_list_size", "4", "-hls_flags",
                      "delete_segments", "-hls_segment_filename", (folder_ / "seg%05d.ts").string(),
                      (folder_ / "chunks.m3u8").string()});
        // ffmpeg runs on by itself from here. The playlist does not exist yet when the constructor
        // returns, so a caller that needs it waits for the file.
        pid_ = spawn(words, "/dev/null", "/dev/null");
    }
    // Killing and then waiting means that ffmpeg is gone, and writes nothing more, once the
    // destructor returns. The next stream can then clear the same folder.
    ~LiveStream() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    pid_t pid_ = -1;
};

// A live channel as an adapter's metrics report it: one input, one pipe, all well.
json adapter_channel(const std::string& uid) {
    // The input's id is what ties the document together: the pipe below names it as both its video
    // and its audio input. For "sports" all three are "sports-in".
    json in = {{"id", uid + "-in"}, {"protocol", "udp"}, {"bitrate", 4000}, {"vbitrate", 3500},
               {"abitrate", 128},   {"vcodec", "h264"},  {"acodec", "aac"}};
    json out = {{"bitrate", 3000},  {"sequence", 100}, {"vtime", 10000}, {"atime", 10500},
                {"vcodec", "h264"}, {"acodec", "aac"}, {"vfps", 25},     {"vresolution", "160x90"}};
    json pipe = {{"name", "p1"},          {"vbitrate", 3000},      {"abitrate", 128},
                 {"vinput", uid + "-in"}, {"ainput", uid + "-in"}, {"out", out}};
    return {
        {"uid", uid}, {"live", true}, {"in", json::array({in})}, {"pipes", json::array({pipe})}};
}

// The media server's HLS origin serving a live folder: the playlist as it is on disk, and
// every segment it lists.
void serve_live(testbed::ScriptedServer& hls, const std::string& uid, const std::string& pipe,
                std::shared_ptr<fs::path> folder) {
    std::string base = "/" + uid + "/" + pipe + "/";
    // The handler outlives this call, so it shares ownership of the folder's path. The server is
    // held by reference because the handler adds to it while answering.
    hls.handle("GET", base + "chunks.m3u8", [&hls, base, folder](const testbed::LoggedRequest&) {
        std::string text = read_text(*folder / "chunks.m3u8");
        // Happens between two streams, when the folder has been cleared and the new ffmpeg has not
        // yet written a playlist.
        if (text.empty()) return testbed::Answer{404, ""};
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            // A segment gets its handler when a playlist naming it is asked for, before that
            // playlist is sent, so a client never learns a name that has no handler. The bytes are
            // read at each request: when a new stream begins again at seg00000.ts, the old handler
            // serves the new file.
            hls.handle("GET", base + line, [folder, line](const testbed::LoggedRequest&) {
                std::string bytes = read_text(*folder / line);
                // A segment that ffmpeg has deleted since it was listed ends here.
                if (bytes.empty()) return testbed::Answer{404, ""};
                return testbed::Answer{200, bytes, "video/mp2t"};
            });
        }
        return testbed::Answer{200, text, "application/vnd.apple.mpegurl"};
    });
}

// Plays the scenario once, from top to bottom, in run(). Each act changes something outside the
// supervisor (a notice, a broken stream), waits with a time limit for the effect to show in the
// store, the rules file or the adapter, and then prints the new log lines and the state found. A
// wait that runs out does not stop the demo: the notes print whatever is there.
class Demo {
public:
    explicit Demo(fs::path output) : output_(std::move(output)) {}

    // Returns 0 only if news failed over to group 2 in time; the other waits do not affect the
    // result.
    int run() {
        auto started = std::chrono::steady_clock::now();
        say("Starting the host's services on their real ports, in a private network namespace:");
        note(
            "main store 127.0.0.1:6371, second store 127.0.0.1:6378 (password from "
            "KEL_B8_PASSWORD),");
        note("media server 8077 (management) / 1923 (HLS), core API 5000, adapters " +
             adapter_ports());
        // Declared before the stream and the server process, so it is destroyed after them, also
        // when an exception leaves run(): ffmpeg writes into the world's folder until its end.
        World world;

        // The catalogue: a media-server channel fed by camera A (group 1) or camera B
        // (group 2), an adapter channel, and a channel that is off the air.
        world.core().put(catalogue_channel("news", 1, "vex", {1, 2}));
        world.core().put(catalogue_channel("sports", 2, "wep", {1, 2}));
        world.core().put(catalogue_channel("archive", 3, "vex", {1}, false));
        world.serve_outputs({{"news", {"p1"}}});
        // The wep adapter carries sports and reports it healthy; fep carries nothing yet.
        world.wep().metrics(testbed::metrics_document(json::array({adapter_channel("sports")})));
        // One path serves all the streams of the demo. Replacing the stream changes the files
        // below it, and the handlers set up by serve_live stay valid.
        auto live_folder = std::make_shared<fs::path>(world.folder() + "/hls/news/p1");
        auto live = std::make_unique<LiveStream>(*live_folder, 0);
        serve_live(world.media().hls(), "news", "p1", live_folder);
        // The supervisor starts only once there is a playlist, so the checker does not meet a 404
        // first.
        eventually([&] { return fs::exists(*live_folder / "chunks.m3u8"); }, 20s);
        note("ffmpeg is producing live HLS for news/p1 (testsrc + 440 Hz tone)");

        say("Starting the supervisor: kel-maes server");
        // Without "--single", since the demo needs the checker and the monitors to run.
        auto maes = world.start_maes({"server"});
        // Redis drops a message that has no subscriber, so the notices below must wait until the
        // server reports that it is ready.
        eventually([&] { return maes->err().find("maestro ready") != std::string::npos; }, 20s);
        show_log(*maes);

        say("The catalogue announces its channels (redis-cli PUBLISH ev:1:sv:notice:ch:<uid>)");
        for (const char* uid : {"news", "sports", "archive"})
            world.publish(std::string("ev:1:sv:notice:ch:") + uid, "new");
        // One condition for each channel, as each takes another path: news reaches the rules file,
        // sports is posted to its adapter, and archive is only marked off.
        eventually(
            [&] {
                return !world.cameras_of("news").empty() &&
                       !World::posts(world.wep(), "sports").empty() &&
                       status(world, "archive") == "off";
            },
            20s);
        show_log(*maes);
        note("news    -> rules file /etc/nimble/rules.conf, camera " + cameras(world, "news") +
             " (group " + world.get("ch:news:group").value_or("?") + "), media server reloaded " +
             std::to_string(world.media().reloads()) + " time(s)");
        note("sports  -> posted to the wep adapter (" +
             std::to_string(World::posts(world.wep(), "sports").size()) +
             " POST /epi/channels/sports)");
        note("archive -> not live: health " + status(world, "archive"));

        say("The stream checker measures news at the media server (ffprobe on the live segments)");
        eventually([&] { return status(world, "news") == "healthy"; }, 30s);
        show_log(*maes);
        note("ch:news:status = " + world.get("ch:news:status").value_or("-"));
        note("ch:news:st:p1:bitrate = " + world.get("ch:news:st:p1:bitrate").value_or("-") +
             ", vcodec = " + world.get("ch:news:st:p1:vcodec").value_or("-") +
             ", acodec = " + world.get("ch:news:st:p1:acodec").value_or("-"));

        say("Camera A breaks: its audio now runs 4 s behind its video");
        // The old stream must end before the new one is made. A plain assignment would build the
        // new stream first, clearing the folder while the old ffmpeg still wrote into it.
        live.reset();
        live = std::make_unique<LiveStream>(*live_folder, 4);
        // The notice took the switching lock for the rules client's 60 s; let it run out
        // now instead of waiting a minute.
        world.store().cmd({"PEXPIRE", "ch:news:switching", "1"});
        // While the switching lock stands, an error event only finds a switch in progress; with it
        // gone, the checker's next error event can move news from group 1 to group 2, that is from
        // camera 100 to camera 101.
        bool switched = eventually([&] { return world.get("ch:news:group") == "2"; }, 45s);
        show_log(*maes);
        if (switched) {
            note("news failed over to group 2: the rules file now feeds it from camera " +
                 cameras(world, "news"));
        } else {
            note("news did not fail over in time; see the log below");
        }

        say("Camera B is healthy: the stream is repaired");
        // The switch changes the rules file but not the pictures, which come from ffmpeg's test
        // source whatever the camera. The demo therefore replaces the stream itself, again ending
        // the old one first.
        live.reset();
        live = std::make_unique<LiveStream>(*live_folder, 0);
        eventually([&] { return status(world, "news") == "healthy"; }, 40s);
        show_log(*maes);
        note("ch:news:status = " + world.get("ch:news:status").value_or("-"));

        // Runs while the server and the store are still up, because it queries the store. The
        // saved log therefore ends before the shutdown.
        keep(world, *maes);
        say("Stopping (everything ran inside the private namespace; nothing is left running)");
        maes->stop(SIGTERM);
        live.reset();
        // The cast cuts off the fraction: 95.8 s is reported as 95.
        auto took = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started);
        note("demo took " + std::to_string(took.count()) + " s");
        return switched ? 0 : 1;
    }

private:
    static std::string cameras(World& world, const std::string& uid) {
        std::string out;
        for (const auto& id : world.cameras_of(uid)) out += (out.empty() ? "" : ", ") + id;
        return out.empty() ? "(none)" : out;
    }
    // Gives "(none)" when the channel has no health record, and "?" when the record lacks a status
    // field.
    static std::string status(World& world, const std::string& uid) {
        auto s = world.get("ch:" + uid + ":status");
        if (!s) return "(none)";
        return parse_json(*s).value("status", "?");
    }
    // The supervisor's new INFO, WARNING and ERROR lines.
    void show_log(MaesProcess& maes) {
        std::string text = maes.err();
        // err() returns the whole log each time, so the part already printed is skipped: with 1200
        // bytes shown and 1500 now there, the last 300 are printed. The min keeps substr from
        // throwing should the text be shorter than the offset.
        std::istringstream lines(text.substr(std::min(shown_, text.size())));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("DEBUG:", 0) == 0) continue;
            std::cout << "    kel-maes| " << line << "\n";
        }
        shown_ = text.size();
        std::cout.flush();
    }
    // Copies what is worth reading out of the namespace.
    void keep(World& world, MaesProcess& maes) {
        fs::create_directories(output_);
        // Each file stream is a temporary, closed at the end of its statement, so the file is
        // complete before its path is printed.
        std::ofstream(output_ / "kel-maes.log") << maes.err();
        std::ofstream(output_ / "rules.conf") << world.rules_text();
        std::ostringstream keys;
        auto names = world.store().cmd({"KEYS", "*"}).strings();
        // KEYS answers in no particular order; sorting keeps the keys of one channel together.
        std::sort(names.begin(), names.end());
        for (const auto& k : names) {
            // GET fails on a key that is not a string, so the type is asked first and other keys
            // show only their type, as "(set)". A key that expires after the listing has the type
            // "none".
            auto type = world.store().cmd({"TYPE", k}).text().value_or("");
            std::string value = type == "string" ? world.get(k).value_or("") : "(" + type + ")";
            keys << k << " = " << value << "\n";
        }
        std::ofstream(output_ / "store-keys.txt") << keys.str();
        say("Where to look (copied out of the namespace):");
        note("log of kel-maes:      " + (output_ / "kel-maes.log").string());
        note("media server rules:   " + (output_ / "rules.conf").string());
        note("main store keys:      " + (output_ / "store-keys.txt").string());
        note("e.g. ch:<uid>:group (published input group), ch:<uid>:status (health),");
        note("     ch:<uid>:switching (switching lock), switchingSensibilityError:<uid>");
    }

    fs::path output_;
    // Length of the server log, in bytes, that show_log has already dealt with, including the
    // DEBUG lines it left out.
    std::size_t shown_ = 0;
};

}  // namespace
}  // namespace vanta::kel::e2e

int main(int argc, char** argv) {
    // Where the log, the rules file and the store keys are copied at the end.
    std::filesystem::path output = std::filesystem::absolute(argc > 1 ? argv[1] : "demo-output");
    // The namespace comes before the Demo, whose services take fixed ports and whose rules file
    // has a fixed path on the host. The output path is made absolute ahead of that, so a later
    // change of working directory cannot move it.
    try {
        vanta::kel::e2e::enter_private_namespace(argc, argv);
        return vanta::kel::e2e::Demo(output).run();
    } catch (const std::exception& e) {
        std::cerr << "kel-demo: " << e.what() << "\n";
        return 1;
    }
}
