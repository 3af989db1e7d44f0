#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vanta/kel/functions.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/store.hpp>
#include <vector>

#include "testbed/log_level.hpp"
#include "testbed/stderr_capture.hpp"

using namespace vanta::kel;

using testbed::LevelGuard;

TEST(Log, StartsAtWarningAndWritesLevelRootMessage) {
    // This check runs first in its process only when run alone; the level is reset by guards.
    LevelGuard guard;
    log::set_level(log::Level::Warning);
    testbed::StderrCapture cap;
    log::debug("hidden {}", 1);
    log::info("hidden too");
    log::warning("careful {}", "now");
    log::error("broken: {}", 42);
    // Lowering the level between two calls shows that it is looked up at each call: the debug line
    // above stayed hidden, the next one is written.
    log::set_level(log::Level::Debug);
    log::debug("seen {}", 2);
    // A lone string is taken as finished text. Read as a format, its braces would name an argument
    // that was never passed.
    log::info(std::string("text with {braces} is not a format"));
    EXPECT_EQ(cap.text(),
              "WARNING:root:careful now\n"
              "ERROR:root:broken: 42\n"
              "DEBUG:root:seen 2\n"
              "INFO:root:text with {braces} is not a format\n");
}

TEST(Log, LevelChangesFromManyThreads) {
    LevelGuard guard;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // Neighbouring threads write opposite levels at the same step: at i = 0, thread 0 sets
            // Info and thread 1 sets Debug.
            for (int i = 0; i < 1000; ++i)
                log::set_level(((t + i) % 2) ? log::Level::Debug : log::Level::Info);
        });
    }
    for (auto& th : threads) th.join();
    auto l = log::level();
    // Even-numbered threads end on Debug (0 + 999 is odd) and odd-numbered ones on Info, so the
    // last writer decides and both results are right.
    EXPECT_TRUE(l == log::Level::Debug || l == log::Level::Info);
}

TEST(Functions, OutsideCallsReturnAtOnceWithOneDebugLine) {
    LevelGuard guard;
    log::set_level(log::Level::Debug);
    Store unused;  // never contacted
    testbed::StderrCapture cap;
    functions::switching_sensitivity_increases(true, "ch1", unused);
    functions::schedule_premium_cache_updates(12);
    std::string text = cap.text();
    // Counting line ends gives one line for each of the two calls without fixing their wording.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("DEBUG:root:"), std::string::npos);
    EXPECT_NE(text.find("ch1"), std::string::npos);
}

// Text from outside reaches the log as one line: control characters, invalid UTF-8 and
// the characters that terminals take as line or control codes are shown as escapes;
// well-formed text is written as it is.
TEST(Log, OneCallIsOneLineWhateverTheText) {
    LevelGuard guard(log::Level::Debug);
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"w1\nERROR:root:FORGED3 notice", "w1\\nERROR:root:FORGED3 notice"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"bytes \xff\xfe end", "bytes \\xff\\xfe end"},
        {"esc \x1b[31m and del \x7f", "esc \\x1b[31m and del \\x7f"},
        {"cut \xc3", "cut \\xc3"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"next line \xc2\x85 and separator \xe2\x80\xa8",
         "next line \\u0085 and separator \\u2028"},
        {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
        {R"(json {"a": "x\ny", "b": "rtmp:\/\/h\/app"})",
         R"(json {"a": "x\ny", "b": "rtmp:\/\/h\/app"})"},
        {"ch cam1 notice", "ch cam1 notice"},
        // Invisible and direction-changing characters, which a terminal would act on.
        {"ch \xe2\x80\xae"
         "evil",
         "ch \\u202eevil"},
        {"zero\xe2\x80\x8bwidth", "zero\\u200bwidth"},
        {"joiner\xe2\x81\xa0 soft\xc2\xad arabic\xd8\x9c mongolian\xe1\xa0\x8e",
         "joiner\\u2060 soft\\u00ad arabic\\u061c mongolian\\u180e"},
        {"isolate\xe2\x81\xa6 mark\xe2\x80\x8f bom\xef\xbb\xbf",
         "isolate\\u2066 mark\\u200f bom\\ufeff"},
        {"tag \xf3\xa0\x81\x81", "tag \\udb40\\udc41"},
    };
    for (const auto& c : cases) {
        testbed::StderrCapture cap;
        log::info("ch {} notice", c.text);
        log::debug(c.text);
        EXPECT_EQ(cap.text(), "INFO:root:ch " + c.shown + " notice\nDEBUG:root:" + c.shown + "\n")
            << c.shown;
    }
}

TEST(Log, StackTraceIsOneLineToo) {
    testbed::StderrCapture cap;
    // The exception's text is escaped like a message, behind a prefix that names its type.
    log::print_exception(std::runtime_error("bad uid w1\nERROR:root:FORGED \xff"));
    EXPECT_EQ(cap.text(),
              "Traceback (exception): std::runtime_error: bad uid w1\\nERROR:root:FORGED \\xff\n");
}

// Credentials in every line at every level, raw or JSON-escaped, whatever characters the
// password holds: the whole user-info before the authority's last "@", and the whole value
// of a secret query parameter.
TEST(Log, CredentialsAreMaskedInEveryLine) {
    LevelGuard guard(log::Level::Debug);
    struct Case {
        const char* text;
        // The authority ends at the first slash, so an "@" in the path stays. A secret's value
        // ends at "&", a space or a JSON quote, but not at a comma, semicolon or single quote. The
        // parameter name must match whole, in either case: "bypass=1" is kept and "Pass=x" is
        // masked.
        const char* masked;
    } cases[] = {
        {"rtmp://user:pw@h/app", "rtmp://***@h/app"},
        {"rtmp://user:pa,ss@h/app", "rtmp://***@h/app"},
        {"rtmp://user:pa;ss@h/app", "rtmp://***@h/app"},
        {"rtmp://user:pa'ss@h/app", "rtmp://***@h/app"},
        {"rtsp://us@er:p@ss@10.0.0.9:554/live", "rtsp://***@10.0.0.9:554/live"},
        {"rtmp://u:p@h", "rtmp://***@h"},
        {"udp://@239.0.0.1:1234", "udp://***@239.0.0.1:1234"},
        {"http://h/x", "http://h/x"},
        {"http://h/path@not-userinfo", "http://h/path@not-userinfo"},
        {"no uri at all, user@example", "no uri at all, user@example"},
        {"://", "://"},
        {"bypass=1", "bypass=1"},
        {"passphrase=abc", "passphrase=***"},
        {"options pass=x;y", "options pass=***"},
        {"srt://h:9000?passphrase=abc&latency=20", "srt://h:9000?passphrase=***&latency=20"},
        {"srt://h:9000?latency=20&passphrase=abc", "srt://h:9000?latency=20&passphrase=***"},
        {"srt://h:9000?passphrase=abc,def", "srt://h:9000?passphrase=***"},
        {"srt://h:9000?passphrase=a;b'c&latency=20", "srt://h:9000?passphrase=***&latency=20"},
        {"srt://h?mode=caller;password=x,y z", "srt://h?mode=caller;password=*** z"},
        {"http://h/a?Pass=x", "http://h/a?Pass=***"},
        {R"({"uri": "rtsp://a:b@h/1", "other": "http://c:d@e/2?pass=z"})",
         R"({"uri": "rtsp://***@h/1", "other": "http://***@e/2?pass=***"})"},
        {R"({"uri": "rtmp:\/\/user:p,w@h\/app", "x": "srt:\/\/h?passphrase=a,b"})",
         R"({"uri": "rtmp:\/\/***@h\/app", "x": "srt:\/\/h?passphrase=***"})"},
        {R"(["{\"uri\": \"rtmp:\\/\\/user:pw@h\\/app\", \"id\": 1}"])",
         R"(["{\"uri\": \"rtmp:\\/\\/***@h\\/app\", \"id\": 1}"])"},
        {R"(["{\"uri\": \"rtmp://user:pw@h\"}"])", R"(["{\"uri\": \"rtmp://***@h\"}"])"},
        {"two rtmp://a:b@h/1 and rtmp://c:d@k/2", "two rtmp://***@h/1 and rtmp://***@k/2"},
    };
    for (const auto& c : cases) {
        for (auto level :
             {log::Level::Debug, log::Level::Info, log::Level::Warning, log::Level::Error}) {
            testbed::StderrCapture cap;
            // The words after the text show that masking stops at the space and does not swallow
            // the rest of the line.
            log::write(level, std::string("stream ") + c.text + " unhealthy");
            const std::string text = cap.text();
            // The search starts at the colon before the message, so one expectation fits all four
            // level names.
            EXPECT_NE(text.find(std::string(":stream ") + c.masked + " unhealthy\n"),
                      std::string::npos)
                << text;
        }
    }
    testbed::StderrCapture cap;
    log::print_exception(std::runtime_error("ffprobe of rtmp://user:pa,ss@h/app failed"));
    EXPECT_EQ(cap.text(),
              "Traceback (exception): std::runtime_error: ffprobe of rtmp://***@h/app failed\n");
}

namespace {

// Every line that `text` gives at every level, and the stack trace of a failure saying it.
std::string logged_everywhere(const std::string& text) {
    testbed::StderrCapture cap;
    for (auto level : {log::Level::Debug, log::Level::Info, log::Level::Warning, log::Level::Error})
        log::write(level, "stream " + text + " unhealthy");
    log::print_exception(std::runtime_error(text));
    return cap.text();
}

}  // namespace

// A table generated from secrets holding each character that ends a URI's parts, in each
// form a secret takes (a URI's user-info, a query parameter, a JSON member) and each
// context it reaches a line in (raw, quoted, JSON, JSON in JSON, percent-encoded inside
// another URL's query, once and twice, an indented status document, a parse error of a
// document cut short): no part of a secret is in any line.
TEST(Log, NoSecretInAnyFormReachesALine) {
    LevelGuard guard(log::Level::Debug);
    // Each secret begins with "Zq" and ends with "Wx"; neither is in any other text here.
    const std::string inner[] = {"",  "/", "?", "#", " ", "\"", "@",   ",",     ";",
                                 "'", ":", "%", "&", "=", "\\", "/?#", "a b/c", "\xc3\xa9"};
    std::vector<std::string> forms;
    std::vector<std::string> uris;
    for (const std::string& in : inner) {
        const std::string secret = "Zq" + in + "Wx";
        for (const char* scheme : {"rtsp", "srt", "rtmp", "http"}) {
            uris.push_back(std::string(scheme) + "://user:" + secret + "@cam.example:554/live/1");
            uris.push_back(std::string(scheme) + "://" + secret + ":pw@10.0.0.9/live");
            uris.push_back(std::string(scheme) + "://user:" + secret + "@[::1]:554");
        }
        if (in.find_first_of(" \"&#'\\") == std::string::npos) {
            for (const char* name : {"passphrase", "password", "PASS", "PassPhrase"}) {
                uris.push_back("srt://h:9000?" + std::string(name) + "=" + secret + "&latency=20");
                uris.push_back("srt://h:9000?mode=caller&" + std::string(name) + "=" + secret);
            }
        }
        for (const char* name : {"passphrase", "password", "pass", "Password", "PASSPHRASE"}) {
            forms.push_back(dump_line(json{{"id", 3}, {name, secret}, {"latency", 20}}));
            forms.push_back(dump_indented(json{{"streams", {{{name, secret}}}}}, 4));
        }
    }
    forms.push_back(R"({"password": Zq12Wx, "id": 1})");
    forms.push_back(R"({'passphrase': 'Zq"Wx', 'id': 1})");
    forms.push_back(R"({"pass": {"a": "ZqWx"}})");

    std::vector<std::string> texts;
    for (const std::string& uri : uris) {
        texts.push_back("http://h/play?next=" + http::encode_segment(uri) + "&x=1");
        texts.push_back("http://h/play?next=" + http::encode_segment(http::encode_segment(uri)));
    }
    forms.insert(forms.begin(), uris.begin(), uris.end());
    for (const std::string& f : forms) {
        texts.push_back(f);
        texts.push_back("\"" + f + "\"");
        texts.push_back("'" + f + "'");
        texts.push_back(dump_line(json(f)));
        texts.push_back(dump_line(json(dump_line(json(f)))));
        texts.push_back(dump_line(json{{"doc", dump_line(json{{"uri", f}})}}));
        // A document cut short anywhere in the secret fails to parse.
        const std::string doc = dump_line(json{{"uri", f}, {"id", 1}});
        for (std::size_t cut = doc.find("Zq"); cut != std::string::npos && cut < doc.find("Wx") + 2;
             ++cut) {
            try {
                parse_json(doc.substr(0, cut), "media server /manage/mpeg2ts_status");
            } catch (const std::exception& e) {
                texts.push_back(e.what());
            }
        }
    }
    for (const std::string& text : texts) {
        const std::string lines = logged_everywhere(text);
        ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5) << lines;
        EXPECT_EQ(lines.find("Zq"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Wx"), std::string::npos) << lines;
    }
}

// What holds no secret is shown as it is: only the members and parameters of those names
// are masked, and a URI without user-info keeps its whole text.
TEST(Log, TextWithoutSecretsIsShownAsItIs) {
    LevelGuard guard(log::Level::Debug);
    const std::string texts[] = {
        R"({"passenger": "x", "bypass": "y", "passwords": 3, "pass_id": 4})",
        R"({"password": "", "login": ""})",
        R"({"uri": "rtsp://cam.example:554/live/1", "id": 3})",
        "http://127.0.0.1:8077/manage/rtmp_status",
        "http://h/path@not-userinfo",
        "http://h/play?next=http%3A%2F%2Fcam%2Flive&x=1",
        "ch w1@home notice",
        "password is required",
    };
    for (const std::string& text : texts) {
        testbed::StderrCapture cap;
        log::info(text);
        EXPECT_EQ(cap.text(), "INFO:root:" + text + "\n");
    }
}

// A parse error says where the text failed, and quotes no more of it than a few bytes.
TEST(Log, ParseErrorsNameWhereTheyFailedWithoutQuotingTheText) {
    const std::string cut = R"({"uri": "rtsp://user:hunter2)";
    try {
        parse_json(cut, "media server /manage/mpeg2ts_status");
        FAIL() << "a cut document parsed";
    } catch (const json::parse_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("media server /manage/mpeg2ts_status"), std::string::npos) << what;
        EXPECT_NE(what.find("byte"), std::string::npos) << what;
        EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
        EXPECT_EQ(what.find("last read"), std::string::npos) << what;
    }
}
