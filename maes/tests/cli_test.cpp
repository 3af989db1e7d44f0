// The command line: subcommands, switches, help, usage errors and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vanta/kel/maes/cli.hpp>
#include <vector>

namespace vanta::kel::maes {
namespace {

using ::testing::HasSubstr;

// What one parse left behind. The stream texts are held as strings, so a test can read them after
// the streams inside parse are gone.
struct Outcome {
    Parsed parsed;
    std::string out;
    std::string err;
};

Handlers noop_handlers() {
    // One empty callable fills the four slots by position. Parsing tests need a handler to be
    // present but never look at its effect.
    auto h = [](const Args&) {};
    return Handlers{h, h, h, h};
}

Outcome parse(std::vector<std::string> words, const Handlers& handlers = noop_handlers()) {
    // Slot 0 is the program name, so the parser sees one more entry than the caller passed. The
    // other entries point into words, which is a local copy left unchanged until the call returns;
    // altering it after this loop could leave dangling pointers.
    std::vector<const char*> argv = {"kel-maes"};
    for (const auto& w : words) argv.push_back(w.c_str());
    std::ostringstream out, err;
    Outcome r;
    r.parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), handlers, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(CommandLine, AcceptedCommandLinesGiveTheirRecord) {
    struct Case {
        std::vector<std::string> words;
        Args expected;
    };
    // Fields not set afterwards keep their defaults, so comparing with such a record also catches
    // a switch that was turned on without being asked for.
    auto args = [](std::string cmd) {
        Args a;
        a.command = std::move(cmd);
        return a;
    };
    Args server_sv = args("server");
    server_sv.single = server_sv.verbose = true;
    Args checker_vex = args("checker");
    checker_vex.vex = checker_vex.verbose = true;
    Args checker_wep = args("checker");
    checker_wep.wep = true;
    Args streams_uri = args("streams");
    streams_uri.uri = "7";
    Args streams_empty = args("streams");
    // An empty value still counts as given: uri must hold "" here, which differs from the unset
    // uri of a plain streams command.
    streams_empty.uri = "";
    Args streams_io = args("streams");
    streams_io.incoming = streams_io.outgoing = true;
    // A value joined to its option is taken as written; a lone "-" and a negative number
    // are values, not options.
    auto streams_with = [&](std::string uri) {
        Args a = args("streams");
        a.uri = std::move(uri);
        return a;
    };
    // Switch order must not matter, so "-v -s" and "-s -v" share one record. The joined "--uri=-i"
    // yields the value "-i", while the same words written apart are rejected in the next test.
    const Case cases[] = {
        {{"server"}, args("server")},
        {{"server", "-v", "-s"}, server_sv},
        {{"server", "-s", "-v"}, server_sv},
        {{"server", "--single", "--verbose"}, server_sv},
        {{"checker"}, args("checker")},
        {{"checker", "--vex", "-v"}, checker_vex},
        {{"checker", "--wep"}, checker_wep},
        {{"streams"}, args("streams")},
        {{"streams", "--uri", "7"}, streams_uri},
        {{"streams", "--uri", ""}, streams_empty},
        {{"streams", "--uri=7"}, streams_uri},
        {{"streams", "--uri=-i"}, streams_with("-i")},
        {{"streams", "--uri", "-"}, streams_with("-")},
        {{"streams", "--uri", "-5"}, streams_with("-5")},
        {{"streams", "-o", "-i"}, streams_io},
        {{"streams", "--incoming", "--outgoing"}, streams_io},
        {{"reload_nimble"}, args("reload_nimble")},
    };
    for (const auto& c : cases) {
        Outcome r = parse(c.words);
        // Fatal on purpose, because the next line dereferences args. The message carries the
        // parser's error text to explain a refusal.
        ASSERT_TRUE(r.parsed.args) << c.words.front() << ": " << r.err;
        EXPECT_EQ(*r.parsed.args, c.expected) << ::testing::PrintToString(c.words);
        // The expected records never assign func, so its presence is checked separately.
        EXPECT_TRUE(r.parsed.args->func);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, RejectedCommandLinesPrintUsageAndEndWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},                     // no subcommand
        {"-v", "server"},       // option before the subcommand
        {"bogus"},              // unknown subcommand
        {"server", "--bogus"},  // unknown option
        {"server", "--vex"},    // another subcommand's option
        {"streams", "--uri"},   // --uri without a value
        // An option where the value belongs is an option, not the value.
        {"streams", "--uri", "-i"},
        {"streams", "--uri", "--incoming"},
        {"streams", "--uri", "-o"},
        {"streams", "--uri", "--outgoing"},
        {"streams", "--uri", "-h"},
        {"streams", "--uri", "--uri", "7"},
        {"streams", "--uri", "--bogus"},
        {"streams", "-i", "--uri", "-o"},
        {"server", "extra"},    // stray argument
        {"server", "checker"},  // two subcommands
        {"reload_nimble", "-v"},
    };
    for (const auto& words : cases) {
        Outcome r = parse(words);
        EXPECT_FALSE(r.parsed.args) << ::testing::PrintToString(words);
        // Status 2 keeps usage errors apart from help, which gives 0, and from a handler that
        // throws, which gives 1.
        EXPECT_EQ(r.parsed.exit_status, 2) << ::testing::PrintToString(words);
        EXPECT_THAT(r.err, HasSubstr("usage: kel-maes")) << ::testing::PrintToString(words);
        EXPECT_THAT(r.err, HasSubstr("kel-maes: error: ")) << ::testing::PrintToString(words);
        EXPECT_EQ(r.out, "");
    }
}

// A rejected word is shown as log lines show text: escape sequences, line breaks and
// direction-changing characters in it reach the terminal as escapes, so the usage error
// is two lines that change nothing on the screen.
TEST(CommandLine, UsageErrorsShowTheWordsEscaped) {
    struct Case {
        std::vector<std::string> words;
        const char* shown;
    } cases[] = {
        {{"\x1b[31mred"}, "\\x1b[31mred"},
        {{"server", "--\x1b]0;title\x07"}, "\\x1b]0;title\\x07"},
        {{"bogus\nkel-maes: error: forged"}, "bogus\\nkel-maes: error: forged"},
        {{"server", "x\u202eevil"}, "x\\u202eevil"},
        {{"checker", "\u009b[31m"}, "\\u009b[31m"},
    };
    for (const auto& c : cases) {
        Outcome r = parse(c.words);
        EXPECT_EQ(r.parsed.exit_status, 2);
        EXPECT_THAT(r.err, HasSubstr(c.shown)) << r.err;
        // One line break ends the usage line and one the error line. If the break inside the
        // "bogus" word came through raw, the count would be 3.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the range test. With it they pass, so this loop rules out only ASCII control
        // characters.
        for (char ch : r.err)
            EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
                << r.err;
        // These three bytes are U+202E in UTF-8. The loop above accepts each of them, so the raw
        // character needs its own search.
        EXPECT_EQ(r.err.find("\xe2\x80\xae"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, HelpListsSubcommandsInOrderAndEndsWithZero) {
    Outcome r = parse({"-h"});
    EXPECT_FALSE(r.parsed.args);
    // Help also returns no record; the status is what tells it from a usage error.
    EXPECT_EQ(r.parsed.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("KOVAR Maestro"));
    EXPECT_THAT(r.out, HasSubstr("kel-maes"));
    auto server = r.out.find("server");
    auto checker = r.out.find("checker");
    auto streams = r.out.find("streams");
    auto reload = r.out.find("reload_nimble");
    // One check is enough for all four names. npos is the largest value, so if "checker" were
    // missing, the comparison of checker with streams below would fail.
    ASSERT_NE(reload, std::string::npos);
    EXPECT_LT(server, checker);
    EXPECT_LT(checker, streams);
    EXPECT_LT(streams, reload);
    EXPECT_THAT(r.out, HasSubstr("reload nimble configuration"));

    struct Sub {
        const char* name;
        std::vector<const char*> texts;
    };
    const Sub subs[] = {
        {"server", {"--single", "single mode, no checker threads", "--verbose"}},
        {"checker", {"--verbose", "--vex", "VEX", "--wep", "WEP"}},
        {"streams", {"--uri", "URI", "--incoming", "--outgoing"}},
        {"reload_nimble", {"reload nimble configuration"}},
    };
    for (const auto& s : subs) {
        // Both spellings must give the same result after each subcommand.
        for (const char* flag : {"-h", "--help"}) {
            Outcome h = parse({s.name, flag});
            EXPECT_FALSE(h.parsed.args) << s.name;
            EXPECT_EQ(h.parsed.exit_status, 0) << s.name;
            for (const char* t : s.texts) EXPECT_THAT(h.out, HasSubstr(t)) << s.name;
        }
    }
}

TEST(CommandLine, MainCallsTheHandlerAndMapsItsOutcome) {
    std::vector<std::string> called;
    Handlers h;
    // The bool prints as 1 or 0, so the log shows whether the switch reached the handler.
    h.server = [&](const Args& a) { called.push_back("server " + std::to_string(a.single)); };
    h.checker = [&](const Args&) { throw std::runtime_error("checker broke"); };
    h.streams = [&](const Args& a) { called.push_back("streams " + a.uri.value_or("-")); };
    h.reload_nimble = [&](const Args&) { called.push_back("reload"); };

    auto run = [&](std::vector<const char*> words) {
        // words is a by-value copy, so each run gets its own program name in front; {"server",
        // "-s"} becomes an argc of 3.
        words.insert(words.begin(), "kel-maes");
        return main(static_cast<int>(words.size()), words.data(), h);
    };
    EXPECT_EQ(run({"server", "-s"}), 0);
    EXPECT_EQ(run({"streams", "--uri", "9"}), 0);
    EXPECT_EQ(run({"reload_nimble"}), 0);
    EXPECT_EQ(run({"checker"}), 1);  // a failure that reaches the top
    Handlers odd = h;
    // An int is not a std::exception, so main must also turn exceptions of unrelated types into
    // status 1.
    odd.server = [](const Args&) { throw 42; };
    std::vector<const char*> words = {"kel-maes", "server"};
    // Called directly because run is bound to h, not to this changed copy.
    EXPECT_EQ(main(2, words.data(), odd), 1);
    EXPECT_EQ(run({"nothing"}), 2);
    // Exactly three entries in call order: the two throwing handlers record nothing, and the
    // unknown subcommand reaches no handler.
    EXPECT_EQ(called, (std::vector<std::string>{"server 1", "streams 9", "reload"}));
}

}  // namespace
}  // namespace vanta::kel::maes
