// The rules document: template, load and save, seen through a real file and the media
// server's stand-in.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>

#include "client_fixture.hpp"
#include "testbed/stderr_capture.hpp"

namespace vanta::kel::vex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* PARSE_ERROR = "ERROR:root:fatal error parsing VEX conf\n";

TEST(RulesTemplate, EveryCallIsAnIndependentCopy) {
    json a = rules_template();
    json b = rules_template();
    a["SyncResponse"]["Cameras"].push_back(json{{"id", 1}});
    a["SyncResponse"]["RtmpSettings"]["apps"][0]["protocols"].push_back("HLS");
    EXPECT_TRUE(b["SyncResponse"]["Cameras"].empty());
    EXPECT_TRUE(rules_template()["SyncResponse"]["Cameras"].empty());
    EXPECT_EQ(rules_template()["SyncResponse"]["RtmpSettings"]["apps"][0]["protocols"],
              json::array({"RTMP"}));
}

TEST(RulesTemplate, SectionsInOrderWithTheirKinds) {
    const json sync = rules_template().at("SyncResponse");
    std::vector<std::string> names;
    for (auto it = sync.begin(); it != sync.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names.size(), 32u);
    EXPECT_EQ(names.front(), "status");
    EXPECT_EQ(names[8], "Cameras");
    EXPECT_EQ(names[10], "Streams");
    EXPECT_EQ(names[11], "RtmpSettings");
    EXPECT_EQ(names.back(), "ServerSettings");
    // Hashes and the data slice id are texts; the counts are integers.
    EXPECT_TRUE(sync.at("CamerasHash").is_string());
    EXPECT_TRUE(sync.at("DataSlicesInfo").at("data_slices")[0].at("id").is_string());
    EXPECT_TRUE(sync.at("DataSlicesInfo").at("data_slices")[0].at("tz").is_number_integer());
    EXPECT_TRUE(sync.at("StreamCheckerMode").is_boolean());
    EXPECT_EQ(sync.at("RtmpSettings").at("interfaces"),
              json::parse(R"([{"ip": "0.0.0.0", "port": 1925}])"));
}

class LoadTest : public ClientTest {};

TEST_F(LoadTest, FilesThatStartFromTheTemplate) {
    // A file with no text is an error; a JSON document that is not a rules document is
    // replaced as well, with a warning that names the file and what it holds.
    struct Case {
        const char* text;
        const char* found;  // nullptr: the parse error
    };
    const Case cases[] = {
        {"", nullptr},
        {" \n", nullptr},
        {"{}", "an object without \"SyncResponse\""},
        {R"({"foo": 1})", "an object without \"SyncResponse\""},
        {R"({"Other": {"Cameras": []}})", "an object without \"SyncResponse\""},
        {"[1,2,3]", "an array"},
        {R"(["SyncResponse"])", "an array"},
        {R"("SyncResponse")", "a string"},
        {"42", "a number"},
        {"true", "a boolean"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(rules_path, c.text);
        VEXClient client(settings());
        testbed::StderrCapture cap;
        client.load();
        EXPECT_EQ(client.rules(), rules_template());
        EXPECT_EQ(cap.text(), c.found
                                  ? "WARNING:root:rules file " + rules_path + " holds " + c.found +
                                        ", not a rules document; it is replaced by the "
                                        "template\n"
                                  : std::string(PARSE_ERROR));
    }
}

TEST_F(LoadTest, DocumentWithSyncResponseIsTakenAsParsed) {
    write_text(rules_path, R"({"SyncResponse": {"Cameras": [{"id": 7, "ch_uid": "x"}]}, "z": 1})");
    VEXClient client(settings());
    client.load();
    EXPECT_FALSE(client.rules().at("SyncResponse").contains("Streams"));
    EXPECT_EQ(client.rules().at("z"), 1);
    EXPECT_EQ(client.rules().at("SyncResponse").at("Cameras")[0].at("id"), 7);
}

// A file in the layout of the client's own text is read without parsing its entries whole;
// an entry written any other way (escapes, numbers, a repeated name, another layout)
// must still give the document the general reader gives, and the same text at the next
// save as the same document read from one line.
TEST_F(LoadTest, EntriesWrittenInAnyFormReadAsTheGeneralReaderReadsThem) {
    json base = rules_template();
    json& sync = base["SyncResponse"];
    sync["Cameras"] = json::array(
        {"ODD",
         json{{"id", 8}, {"url", "udp://b:1"}, {"ip", "b"}, {"port", "1"}, {"ch_uid", "gone"}}});
    sync["Streams"] = json::array(
        {json{{"id", 1}, {"app", "gone"}, {"stream", "por"}}, json{{"id", 2}, {"app", "stay"}}});
    sync["HttpOriginApps"]["apps"].push_back(json{{"name", "gone"}});
    const std::string layout = dump_indented(base, 4);
    const std::string member = "\n                ";
    const std::string values[] = {
        R"("plain text")",
        R"("a\"b\\c\n\r\t\b\f\u0001\u007f\u00e9\ud83d\ude00")",
        R"("a\/b")",
        R"("\u00E9")",
        "\"\xc3\xa9\"",
        "\"abcdefghijkl\x7fmn\"",
        "\"abcdefghijkl\xc3\xa9\"",
        R"("abcdefghijklmnop\\qrstuvwxyz0123\"")",
        R"("\u0041")",
        R"("\u000a")",
        "1.5",
        "0.1",
        "1e+300",
        "1e300",
        "1E5",
        "1.50",
        "-0",
        "-0.0",
        "5e-324",
        "1.0",
        "12345678901234567890",
        "123456789012345678901",
        "-9223372036854775808",
        "[]",
        "{}",
        "[1]",
        "[\n                    1\n                ]",
        "{\"a\": 1}",
        "{\n                    \"a\": [\n                        true,\n"
        "                        null\n                    ]\n                }",
        "1," + member + "\"name\": 2",  // a repeated name
        "1 ",
    };
    int n = 0;
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string entry = "{" + member + "\"id\": 7," + member + "\"name\": " + value +
                                  "," + member + "\"ch_uid\": \"stay\"\n            }";
        std::string text = layout;
        text.replace(text.find("\"ODD\""), 5, entry);
        const json expected = parse_json(text);  // the general reader
        write_text(rules_path, text);
        const std::string one_line = dir.path() + "/line" + std::to_string(n++) + ".conf";
        write_text(one_line, dump_line(expected));

        VEXClient client(settings());
        client.load();
        EXPECT_EQ(client.rules(), expected);
        VEXClientSettings line_settings = settings();
        line_settings.rules_path = one_line;
        VEXClient line(line_settings);
        client.delete_("gone");
        line.delete_("gone");
        const std::string saved = read_text(rules_path);
        EXPECT_EQ(saved, read_text(one_line));
        EXPECT_EQ(saved, dump_indented(parse_json(saved), 4));
        // What the removal kept is found again.
        const json stream = {{"id", 7}, {"type", "pulledsrt"}, {"uri", "srt://c:1"}};
        EXPECT_EQ(client.input(stream, json::object()).at("ch_uid"), "stay");
        VEXClient fresh(settings());
        fresh.load();
        EXPECT_EQ(fresh.input(stream, json::object()).at("ch_uid"), "stay");
        EXPECT_EQ(fresh.rules(), parse_json(saved));
    }
}

// A file of long lists is checked in pieces, several at once. Whatever lies where a piece
// or a list seems to end, the document is the general reader's, its entries are found by
// their id and address wherever they lie, and a removal saves the text that the same
// document read from one line saves.
TEST_F(LoadTest, LongListsReadInPiecesAsTheGeneralReaderReadsThem) {
    json base = rules_template();
    json& sync = base["SyncResponse"];
    for (int i = 0; i < 20000; ++i)
        sync["Cameras"].push_back(json{{"id", i},
                                       {"url", "udp://h:" + std::to_string(i)},
                                       {"ip", "h"},
                                       {"port", std::to_string(i)},
                                       {"ch_uid", "c" + std::to_string(i / 8)}});
    for (int i = 0; i < 4000; ++i)
        sync["Streams"].push_back(json{{"id", i}, {"app", "c" + std::to_string(i)}});
    const std::string layout = dump_indented(base, 4);
    ASSERT_GT(layout.size(), std::size_t(3) << 20);
    const std::size_t cameras = layout.find("\"Cameras\": [") + 12;
    // Where the first piece of the cameras ends, near enough, and the entry it ends in.
    const std::size_t split = cameras + (1 << 20);
    const std::size_t entry_end = layout.find("\n            }", split);

    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
    };
    const Case cases[] = {
        {"as written", [](std::string&) {}},
        {"an entry far down in another layout",
         [](std::string& t) {
             t.replace(t.find("\"port\": \"15000\""), 15, "\"port\":\"15000\"");
         }},
        {"a line where the list's end would be, inside an entry",
         [](std::string& t) {
             t.replace(t.find("\"port\": \"15001\""), 15, "\"port\": [\n        ]");
         }},
        {"a line where a piece could start, inside the entry at the first piece's end",
         [&](std::string& t) {
             t.insert(entry_end,
                      ",\n                \"x\": [\n                    1,\n"
                      "            2\n                ]");
         }},
        {"a blank before the comma after an entry far down",
         [](std::string& t) {
             t.replace(t.find("\n            },", t.find("\"port\": \"12000\"")), 15,
                       "\n            } ,");
         }},
        {"an entry that ends the list early",
         [](std::string& t) {
             t.replace(t.find("\"port\": \"19990\""), 15, "\"port\": \"19990\"}]");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = layout;
        c.change(text);
        json expected;
        try {
            expected = parse_json(text);  // the general reader
        } catch (const std::exception&) {
            // Not JSON: the client refuses it as the general reader does.
            write_text(rules_path, text);
            VEXClient client(settings());
            EXPECT_THROW(client.load(), RulesFileError);
            continue;
        }
        write_text(rules_path, text);
        const std::string one_line = dir.path() + "/pieces" + std::to_string(n++) + ".conf";
        write_text(one_line, dump_line(expected));

        VEXClient client(settings());
        client.load();
        ASSERT_EQ(client.rules(), expected);
        // Cameras of the last pieces, by their id and by their address.
        const json by_id = {{"id", 19000}, {"type", "pulledsrt"}, {"uri", "srt://x:1"}};
        EXPECT_EQ(client.input(by_id, json::object()).at("ch_uid"), "c2375");
        const json by_url = {{"id", 90000},
                             {"type", "pushedmpts"},
                             {"uri", "udp://h:18001"},
                             {"ch_uid", "new"},
                             {"miface", nullptr}};
        EXPECT_EQ(client.input(by_url, json::object()).at("ch_uid"), "c2250");
        const json by_address = {{"id", 90001},
                                 {"type", "pushedmpts"},
                                 {"uri", "rtp://h:18002"},
                                 {"ch_uid", "new"},
                                 {"miface", nullptr}};
        EXPECT_EQ(client.input(by_address, json::object()).at("id"), 18002);
        VEXClientSettings line_settings = settings();
        line_settings.rules_path = one_line;
        VEXClient line(line_settings);
        line.load();
        for (const json* stream : {&by_id, &by_url, &by_address})
            line.input(*stream, json::object());
        for (const char* uid : {"c0", "c2500", "c2499"}) {
            client.delete_(uid);
            line.delete_(uid);
        }
        EXPECT_EQ(read_text(rules_path), read_text(one_line));
    }
}

// An id is found by its value whatever form the file gives it and whatever kind of JSON
// value it is looked up with: equal numbers of any kind are one id, as they are to a
// reader of the whole document.
TEST_F(LoadTest, IdsInTheFileAreFoundByTheirValue) {
    struct Case {
        const char* in_file;  // the id as the file writes it
        json looked_up;       // an equal id, as a channel's stream gives it
    };
    const Case cases[] = {
        {"7", 7},
        {"7", 7.0},
        {"-5", -5},
        {"-5", -5.0},
        {"1.5", 1.5},
        {"1e+300", 1e300},
        {"18446744073709551615", 18446744073709551615ULL},
        {"9223372036854775807", 9223372036854775807LL},
        {"\"a\\\"b\"", "a\"b"},
        {"\"plain\"", "plain"},
        {"true", true},
        {"null", nullptr},
        {"[1]", json::array({1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_file);
        json base = rules_template();
        base["SyncResponse"]["Cameras"] =
            json::array({json{{"id", 1000}, {"ch_uid", "other"}}, "ID"});
        std::string text = dump_indented(base, 4);
        const std::string member = "\n                ";
        text.replace(text.find("\"ID\""), 4,
                     "{" + member + "\"id\": " + c.in_file + "," + member +
                         "\"ch_uid\": \"found\"\n            }");
        write_text(rules_path, text);
        VEXClient client(settings());
        client.load();
        const json stream = {{"id", c.looked_up}, {"type", "pulledsrt"}, {"uri", "srt://x:1"}};
        EXPECT_EQ(client.input(stream, json::object()).value("ch_uid", ""), "found");
    }
}

TEST_F(LoadTest, UnreadableFileFailsAndKeepsTheDocument) {
    // A missing file, and a folder where the file should be.
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "missing");
        if (folder) std::filesystem::create_directory(rules_path);
        VEXClient client(settings());
        client.rules() = json{{"kept", true}};
        testbed::StderrCapture cap;
        try {
            client.load();
            FAIL() << "load of an unreadable file succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(rules_path));
        }
        EXPECT_EQ(client.rules(), json({{"kept", true}}));
        EXPECT_EQ(cap.text(), "");
    }
}

// A rules path that holds no regular file (a FIFO, a device, a folder), or a file larger
// than any rules file, is refused at once with an error naming the path, before anything
// is read: nothing waits for a writer or reads without end, and the document is kept. The
// same holds when the client has its own last text in hand and only compares the file.
TEST_F(LoadTest, WhatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(rules_path.c_str(), 0600), 0); }, "not a regular file"},
        {"device", [&] { std::filesystem::create_symlink("/dev/zero", rules_path); },
         "not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(rules_path); }, "not a regular file"},
        {"sparse",
         [&] {
             write_text(rules_path, "{}");
             std::filesystem::resize_file(rules_path, RULES_FILE_MAX_BYTES + 1);
         },
         "larger than"},
    };
    for (bool in_hand : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (in_hand ? ", own text in hand" : ""));
            std::filesystem::remove_all(rules_path);
            VEXClient client(settings());
            if (in_hand) {
                write_template();
                client.delete_("x");  // loaded and saved: the client's own text is in hand
                std::filesystem::remove(rules_path);
            }
            c.make();
            client.rules() = json{{"kept", true}};
            auto load = std::async(std::launch::async, [&]() -> std::string {
                try {
                    client.load();
                } catch (const std::runtime_error& e) {
                    return e.what();
                }
                return "loaded";
            });
            // A load that waits on the FIFO waits for ever; this bound only ends the test.
            if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "the load of a " << c.name << " did not return";
                int fd = ::open(rules_path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            const std::string what = load.get();
            EXPECT_THAT(what, HasSubstr(rules_path));
            EXPECT_THAT(what, HasSubstr(c.said));
            EXPECT_EQ(client.rules(), json({{"kept", true}}));
        }
    }
    EXPECT_EQ(nimble.reloads(), std::size(cases));  // of the saves with a regular file
}

// A file that exists but does not parse would be replaced by the template with the next
// save, losing every channel in it; it is kept and every operation fails instead.
TEST_F(LoadTest, UnparseableFileIsNeverOverwritten) {
    const std::string broken[] = {
        R"({"SyncResponse": {"Cameras": [{"id": 1, "ch_uid": "a"}])",  // cut short
        "{\"SyncResponse\": {\"name\": \"\xff\xfe\"}}",                // not UTF-8
        "not json at all",
    };
    for (const auto& text : broken) {
        SCOPED_TRACE(text);
        write_text(rules_path, text);
        VEXClient client(settings());
        auto ops = std::vector<std::pair<const char*, std::function<void()>>>{
            {"load", [&] { client.load(); }},
            {"delete", [&] { client.delete_("a"); }},
            {"publish",
             [&] {
                 json ch = {{"uid", "a"}, {"live", false}, {"pipes", json::array()}};
                 client.publish(ch);
             }},
        };
        for (auto& [name, op] : ops) {
            SCOPED_TRACE(name);
            testbed::StderrCapture cap;
            try {
                op();
                FAIL() << "an unparseable rules file was accepted";
            } catch (const RulesFileError& e) {
                EXPECT_THAT(e.what(), HasSubstr(rules_path));
            }
            EXPECT_EQ(cap.text(), PARSE_ERROR);
            EXPECT_EQ(read_text(rules_path), text);
        }
        EXPECT_EQ(nimble.reloads(), 0u);
    }
}

// The client keeps the document it last loaded or saved and skips parsing when the file
// still holds exactly that text; whatever changes the file or the document is seen.
TEST_F(LoadTest, EveryLoadReflectsTheFileAsItIsNow) {
    write_template();
    VEXClient client(settings());
    client.delete_("x");  // loaded and saved: the document is in hand

    // Another writer, same length of text.
    json changed = rules_template();
    changed["SyncResponse"]["CamerasHash"] = "1543019494342";
    write_text(rules_path, dump_indented(changed, 4));
    client.load();
    EXPECT_EQ(client.rules(), changed);

    // A change made to the document in memory is dropped by the next load.
    client.rules()["SyncResponse"]["Cameras"].push_back(json{{"id", 1}, {"ch_uid", "mem"}});
    client.load();
    EXPECT_EQ(client.rules(), changed);

    // An empty file is reported each time it is loaded.
    write_text(rules_path, "");
    for (int i = 0; i < 2; ++i) {
        testbed::StderrCapture cap;
        client.load();
        EXPECT_EQ(cap.text(), PARSE_ERROR);
    }
}

// A file of thousands of entries is written, and compared with what the client wrote, in
// pieces: a change by another writer anywhere in it (here one id in the first, at the
// edges of, or in the last of the pieces) is read, even when the text keeps its length.
TEST_F(LoadTest, LargeFileChangedAnywhereByAnotherWriterIsRead) {
    json doc = rules_template();
    json& cameras = doc["SyncResponse"]["Cameras"];
    for (int k = 0; k < 5000; ++k)
        cameras.push_back(json{{"id", 10000 + k}, {"ch_uid", "ch" + std::to_string(k)}});
    write_text(rules_path, dump_indented(doc, 4));
    ASSERT_GT(dump_indented_pieces(doc, 4).size(), 10u);
    VEXClient client(settings());
    for (int k : {0, 255, 256, 511, 512, 2600, 4999}) {
        SCOPED_TRACE(k);
        client.delete_("x");  // loaded and saved: the client's own text is in hand
        cameras[static_cast<std::size_t>(k)]["id"] = 20000 + k;
        write_text(rules_path, dump_indented(doc, 4));
        client.load();
        EXPECT_EQ(client.rules(), doc);
    }
}

TEST_F(LoadTest, HalfBuiltDocumentOfAFailedPublicationIsDiscarded) {
    write_template();
    testbed::RedisServer redis;
    VEXClient client(settings(redis.settings()));
    client.delete_("x");
    const std::string before = read_text(rules_path);
    // Fails after its input entries are in the document: "vex" needs a gid.
    json ch = small_channel("b", false);
    ch.erase("gid");
    EXPECT_THROW(client.publish(ch), std::exception);
    client.delete_("nobody");
    EXPECT_EQ(read_text(rules_path), before);
}

class SaveTest : public ClientTest {};

TEST_F(SaveTest, IndentedAsciiTextWithoutFinalNewline) {
    VEXClient client(settings());
    client.rules() = rules_template();
    // Beyond the basic plane, accented, control and quote characters.
    const std::string uid = "canal-\xc3\xa7\xc3\xa3o-\xf0\x9f\x98\x80-\"\t\x7f";
    client.rules()["SyncResponse"]["HttpOriginApps"]["apps"].push_back(json{{"name", uid}});
    client.rules()["SyncResponse"]["Streams"].push_back(json{{"id", 1.5}, {"app", uid}});
    ::testing::internal::CaptureStdout();
    client.save();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::string text = read_text(rules_path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_THAT(text, HasSubstr(R"("name": "canal-\u00e7\u00e3o-\ud83d\ude00-\"\t\u007f")"));
    EXPECT_THAT(text, HasSubstr("{\n    \"SyncResponse\": {\n        \"status\": \"success\",\n"));
    EXPECT_THAT(text, HasSubstr(R"("Routes": [],)"));
    EXPECT_THAT(text, HasSubstr(R"("KeyServerSettings": {})"));
    EXPECT_THAT(text, HasSubstr(R"("id": 1.5,)"));
    EXPECT_EQ(parse_json(text), client.rules());
    ASSERT_EQ(nimble.snapshots().size(), 1u);
    EXPECT_EQ(nimble.snapshots()[0], text);
}

TEST_F(SaveTest, ReplacedFileKeepsItsMode) {
    for (mode_t mode : {0600, 0640, 0644}) {
        write_template();
        ASSERT_EQ(chmod(rules_path.c_str(), mode), 0);
        VEXClient client(settings());
        client.delete_("nobody");
        struct stat st {};
        ASSERT_EQ(stat(rules_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST_F(SaveTest, FailedReloadIsPrintedAndTheFileStays) {
    for (bool hang : {false, true}) {
        SCOPED_TRACE(hang ? "hang" : "no listener");
        testbed::MediaServerStandIn media;
        media.rules_path(rules_path);
        if (hang) {
            testbed::Answer a;
            a.hang = true;
            media.reload_answer(a);
        } else {
            media.stop();
        }
        auto s = settings();
        // Long enough for the request to reach a hanging media server on a loaded machine.
        s.api = api_of(media, std::chrono::seconds(5));
        VEXClient client(s);
        client.rules() = rules_template();
        ::testing::internal::CaptureStdout();
        EXPECT_NO_THROW(client.save());
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr("/manage/reload_config"));
        EXPECT_THAT(out, ::testing::EndsWith("\nvex is down?\n"));
        EXPECT_EQ(read_text(rules_path), dump_indented(rules_template(), 4));
        EXPECT_EQ(media.reloads(), hang ? 1u : 0u);
    }
}

TEST_F(SaveTest, ErrorStatusOfTheReloadPassesUnnoticed) {
    nimble.reload_answer(testbed::Answer{500, "{}"});
    VEXClient client(settings());
    client.rules() = rules_template();
    ::testing::internal::CaptureStdout();
    client.save();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(nimble.reloads(), 1u);
}

// Holds the process's file size limit low while it lives, so that writing a rules file
// fails even for root (who ignores folder permissions).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// A failed write used to be printed and then taken for success: the channel operation
// ended as if the media server had it. It raises now, and no reload is requested.
TEST_F(SaveTest, FailedWriteRaisesAndSendsNoReload) {
    struct Case {
        const char* name;
        std::function<void(VEXClient&)> op;
    };
    const Case cases[] = {
        {"save",
         [](VEXClient& c) {
             c.load();
             c.save();
         }},
        {"delete", [](VEXClient& c) { c.delete_("a"); }},
        {"publish",
         [](VEXClient& c) {
             json ch = {{"uid", "a"}, {"live", false}};
             c.publish(ch);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_template();
        const std::string before = read_text(rules_path);
        VEXClient client(settings());
        ::testing::internal::CaptureStdout();
        bool raised = false;
        {
            FileSizeLimit limit(1024);  // the template is larger
            try {
                c.op(client);
            } catch (const std::runtime_error&) {
                raised = true;
            }
        }
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(raised);
        EXPECT_THAT(out, HasSubstr(rules_path));
        EXPECT_THAT(out, ::testing::EndsWith("\nvex is down?\n"));
        EXPECT_EQ(read_text(rules_path), before);
        EXPECT_EQ(nimble.reloads(), 0u);
        // No temporary file is left beside the rules file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

TEST_F(SaveTest, MissingFolderRaises) {
    auto s = settings();
    s.rules_path = dir.path() + "/gone/rules.conf";
    VEXClient client(s);
    client.rules() = rules_template();
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(client.save(), std::runtime_error);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(s.rules_path));
    EXPECT_EQ(nimble.reloads(), 0u);
}

TEST(VEXClientConstruction, NeedsNeitherStoreNorMediaServer) {
    VEXClient client;
    EXPECT_EQ(client.timeout, 60);
    EXPECT_EQ(client.api, "http://127.0.0.1:8077/manage");
    EXPECT_EQ(client.rules(), json::object());
    ASSERT_TRUE(client.broker);
    EXPECT_EQ(client.broker->settings().port, 6371);
    EXPECT_EQ(client.settings().rules_path, "/etc/nimble/rules.conf");
    // Through the interface the supervisor holds.
    EndpointClient& ep = client;
    EXPECT_EQ(ep.timeout, 60);
}

}  // namespace
}  // namespace vanta::kel::vex::test
