// Documents of the core API nested far deeper than any real one: the event is dropped with
// an error naming the document, and the loop goes on with the next event.
#include <functional>

#include "loop_fixture.hpp"
#include "testbed/nested_json.hpp"

namespace vanta::kel::maes::test {
namespace {

TEST_F(LoopTest, DeeplyNestedCoreDocumentsAreRefusedAndTheLoopGoesOn) {
    core.put(channel("w1", 1, "wep"));
    core.put(channel("ok", 2, "wep"));
    struct Case {
        std::string path;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"/channels/w1", [this] { notice("w1"); }},
        {"/channels", [this] { event("ev:1:sv:notice:ep:wep"); }},
    };
    std::size_t handled = 0;
    for (const auto& c : cases) {
        for (const auto& [shape, body] : testbed::deep_documents("w1")) {
            SCOPED_TRACE(c.path + ", " + shape);
            core.script_get(c.path, Answer{200, c.path == "/channels" ? "[" + body + "]" : body});
            {
                testbed::StderrCapture err;
                c.send();
                EXPECT_THAT(err.text(), HasSubstr("ERROR:root:event error"));
                EXPECT_THAT(err.text(), HasSubstr("core api " + c.path + ": "));
                EXPECT_THAT(err.text(), HasSubstr("nested deeper than 1000 levels"));
            }
            core.unscript_get(c.path);
            notice("ok");
            EXPECT_EQ(posts(wep_adapter, "ok").size(), ++handled);
        }
    }
}

// A record followed by anything but blanks is not that record.
TEST_F(LoopTest, CoreRecordWithTextAfterItIsRefused) {
    using namespace std::string_literals;
    core.put(channel("w1", 1, "wep"));
    const std::string record = dump_line(core.channel("w1")->record);
    for (const std::string& tail : {"\0garbage"s, "\0"s, " x"s, "}"s, " {}"s}) {
        SCOPED_TRACE(::testing::PrintToString(tail));
        core.script_get("/channels/w1", Answer{200, record + tail});
        testbed::StderrCapture err;
        notice("w1");
        EXPECT_THAT(err.text(), HasSubstr("ERROR:root:event error"));
        EXPECT_THAT(err.text(), HasSubstr("core api /channels/w1: "));
        EXPECT_TRUE(posts(wep_adapter, "w1").empty());
    }
    core.script_get("/channels/w1", Answer{200, record + " \n"});
    notice("w1");
    EXPECT_EQ(posts(wep_adapter, "w1").size(), 1u);
}

}  // namespace
}  // namespace vanta::kel::maes::test
