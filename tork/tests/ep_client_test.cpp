#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <vanta/kel/tork/ep_client.hpp>
#include <vanta/kel/tork/tork.hpp>

#include "tork_test_support.hpp"

using namespace vanta::kel;
using namespace tork_test;
using testbed::AdapterStandIn;
using tork::EPClient;
using tork::EPClientSettings;

namespace {

TEST(EPClientModule, HeadersAndConstants) {
    ASSERT_EQ(tork::HEADERS.size(), 2u);
    EXPECT_EQ(tork::HEADERS[0], (std::pair<std::string, std::string>{"User-Agent", "kel/2.1"}));
    EXPECT_EQ(tork::HEADERS[1],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(tork::logger(), log::root());
    EXPECT_EQ(tork::CONNECT_TIMEOUT.count(), 3000);
    EXPECT_EQ(tork::READ_TIMEOUT.count(), 6000);
}

// Nothing listens on the free port, so it stands for a store that is down. Building the broker
// must succeed all the same; the failure shows only when a command such as get is sent.
TEST(EPClientModule, BrokerIsMadeWhileTheStoreIsDown) {
    StoreSettings s;
    s.port = testbed::free_port();
    auto broker = tork::build_broker(s);
    ASSERT_NE(broker, nullptr);
    // The first broker is still held here, so a different address proves a second object and not
    // reused memory.
    EXPECT_NE(broker, tork::build_broker(s));
    EXPECT_THROW(broker->get("x"), StoreError);
    // The default points at the main store.
    EXPECT_EQ(tork::build_broker()->server(), "127.0.0.1:6371");
}

// The loop takes its expected values from the table, so it holds for whatever rows there are. The
// lines after it compare the first two rows with literal values, so reordering the table or
// changing a port fails here.
TEST(EPClient, AttributesOfEveryAdapter) {
    for (const tork::Endpoint& row : tork::ENDPOINTS) {
        EPClient client(std::string(row.name), row.port, row.timeout);
        EXPECT_EQ(client.name, row.name);
        EXPECT_EQ(client.url, "http://127.0.0.1:" + std::to_string(row.port) + "/epi");
        EXPECT_EQ(client.timeout, row.timeout);
    }
    const tork::Endpoint& wep_row = tork::ENDPOINTS[0];
    const tork::Endpoint& fep_row = tork::ENDPOINTS[1];
    EPClient wep(std::string(wep_row.name), wep_row.port, wep_row.timeout);
    EXPECT_EQ(wep.name, "wep");
    EXPECT_EQ(wep.url, "http://127.0.0.1:8086/epi");
    EXPECT_EQ(wep.timeout, 30);
    EPClient fep(std::string(fep_row.name), fep_row.port, fep_row.timeout);
    EXPECT_EQ(fep.url, "http://127.0.0.1:8096/epi");
    EXPECT_EQ(fep.timeout, 60);
    // The client's timeout is for callers only; every request keeps 3 s and 6 s.
    EXPECT_EQ(wep.settings().timeouts.connect.count(), 3000);
    EXPECT_EQ(wep.settings().timeouts.read.count(), 6000);
    EXPECT_EQ(wep.epi().port(), 8086);
    EXPECT_EQ(wep.epi().host(), "127.0.0.1");
}

// The calls run one after another on this thread, so the log holds the GET, the POST and the
// DELETE in that order and can be read by index.
TEST(EPClient, RequestsOnTheWire) {
    AdapterStandIn adapter;
    EPClient client("wep", adapter.port(), 30);
    adapter.metrics(testbed::metrics_document(json::array({{{"uid", "a"}, {"live", false}}})));

    json doc = client.metrics();
    // Compared as text, so spacing and member order count. The uid stays ahead of live, where a
    // json type that sorts its members would put live first.
    EXPECT_EQ(dump_line(doc), R"({"channels": [{"uid": "a", "live": false}]})");

    json ch =
        json::parse(R"({"uid": "ch7", "live": false, "name": "Caf\u00e9", "pipes": [1.5, 2]})");
    const json before = ch;
    client.publish(ch);
    EXPECT_EQ(ch, before);  // the record is not changed
    client.delete_("ch7");

    auto reqs = adapter.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/epi");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].path, "/epi/channels/ch7");
    EXPECT_EQ(reqs[1].body,
              R"({"uid": "ch7", "live": false, "name": "Caf\u00e9", "pipes": [1.5, 2]})");
    EXPECT_EQ(reqs[2].method, "DELETE");
    EXPECT_EQ(reqs[2].path, "/epi/channels/ch7");
    EXPECT_EQ(reqs[2].body, "");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("User-Agent"), "kel/2.1") << r.method;
        EXPECT_EQ(r.headers.count("User-Agent"), 1u) << r.method;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << r.method;
        // A count of one shows that no second header of the same name went out beside the client's
        // own.
        EXPECT_EQ(r.headers.count("Content-Type"), 1u) << r.method;
    }
}

// The uid is one path segment whatever it holds.
TEST(EPClient, UidIsOnePathSegment) {
    struct Case {
        std::string uid;
        std::string path;
    };
    // Letters, digits, dash, underscore and dot pass unchanged; the other bytes tried become a
    // percent sign and two upper-case hex digits, so 100% turns into 100%25. A uid that is only
    // one or two dots is escaped as well, because URLs give such a segment a meaning of its own.
    // In ../../admin the dots may stay, since the escaped slashes already make it a single
    // segment.
    const Case cases[] = {
        {"ch7", "/epi/channels/ch7"},
        {"A-b_c.9", "/epi/channels/A-b_c.9"},
        {"a/b", "/epi/channels/a%2Fb"},
        {"../../admin", "/epi/channels/..%2F..%2Fadmin"},
        {"..", "/epi/channels/%2E%2E"},
        {".", "/epi/channels/%2E"},
        {"x?y=1", "/epi/channels/x%3Fy%3D1"},
        {"x#frag", "/epi/channels/x%23frag"},
        {"two words", "/epi/channels/two%20words"},
        {"tab\there\x01", "/epi/channels/tab%09here%01"},
        {"100%", "/epi/channels/100%25"},
        {"caf\xc3\xa9", "/epi/channels/caf%C3%A9"},
    };
    AdapterStandIn adapter;
    EPClient client("wep", adapter.port(), 30);
    for (const auto& c : cases) {
        // Emptying the log for each case keeps index 0 for its POST and index 1 for its DELETE.
        adapter.clear_log();
        json ch = {{"uid", c.uid}};
        client.publish(ch);
        client.delete_(c.uid);
        auto reqs = adapter.requests();
        ASSERT_EQ(reqs.size(), 2u) << c.uid;
        EXPECT_EQ(reqs[0].path, c.path) << c.uid;
        EXPECT_EQ(reqs[1].path, c.path) << c.uid;
    }
    // Line breaks cannot end the request line either (the stand-in's routes do not match
    // decoded line breaks, so this is checked on the path itself).
    EXPECT_EQ(client.channel_path("line\r\nX-Injected: 1"),
              "/epi/channels/line%0D%0AX-Injected%3A%201");
}

TEST(EPClient, AnswersToPublishAndDelete) {
    struct Case {
        const char* method;
        int status;
        bool raises;
    };
    // Of the statuses tried with both methods, only 404 is treated differently: a POST raises,
    // while a DELETE of a channel the adapter does not have counts as done.
    const Case cases[] = {
        {"POST", 200, false},   {"POST", 201, false},   {"POST", 204, false},
        {"POST", 400, true},    {"POST", 404, true},    {"POST", 500, true},
        {"POST", 503, true},    {"DELETE", 200, false}, {"DELETE", 204, false},
        {"DELETE", 404, false}, {"DELETE", 400, true},  {"DELETE", 409, true},
        {"DELETE", 500, true},
    };
    AdapterStandIn adapter;
    EPClient client("fep", adapter.port(), 60);
    for (const auto& c : cases) {
        adapter.channel_answer(c.method, "ch7", c.status);
        adapter.clear_log();
        json ch = {{"uid", "ch7"}};
        auto call = [&] {
            if (std::string(c.method) == "POST")
                client.publish(ch);
            else
                client.delete_("ch7");
        };
        if (c.raises) {
            // Caught by hand because the exception's status and text are examined. ADD_FAILURE
            // covers the path on which the call returns normally.
            try {
                call();
                ADD_FAILURE() << c.method << " " << c.status << " did not raise";
            } catch (const tork::AdapterError& e) {
                EXPECT_EQ(e.status, c.status);
                EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find("/epi/channels/ch7"), std::string::npos);
            }
        } else {
            EXPECT_NO_THROW(call()) << c.method << " " << c.status;
        }
        EXPECT_EQ(adapter.requests().size(), 1u) << "sent once, no retry";
    }
}

// The status plays no part in metrics(): a 503 with a JSON body comes back as an ordinary
// document, and only a body that is not JSON throws. A caller therefore has to check that channels
// is there.
TEST(EPClient, MetricsAnswers) {
    AdapterStandIn adapter;
    EPClient client("wep", adapter.port(), 30);

    adapter.metrics_error(503, {{"error", "starting"}});
    EXPECT_EQ(client.metrics(), (json{{"error", "starting"}}));

    // An empty body is not a JSON text, so it must throw and not pass for an empty document.
    adapter.metrics_empty();
    EXPECT_THROW(client.metrics(), json::parse_error);

    adapter.metrics_text("<html>busy</html>");
    EXPECT_THROW(client.metrics(), json::parse_error);

    adapter.metrics(testbed::metrics_document(json::array()));
    EXPECT_EQ(client.metrics(), (json{{"channels", json::array()}}));
}

TEST(EPClient, RecordWithoutUidSendsNothing) {
    AdapterStandIn adapter;
    EPClient client("wep", adapter.port(), 30);
    // Four records without a usable uid: the member missing, null or an array, and a record that
    // is itself an array. The uid is part of the request path, so publish has to fail before it
    // sends, which the empty log below confirms.
    for (json ch : {json{{"live", true}}, json{{"uid", nullptr}}, json{{"uid", json::array()}},
                    json::array()}) {
        EXPECT_ANY_THROW(client.publish(ch)) << dump_line(ch);
    }
    EXPECT_TRUE(adapter.requests().empty());
}

TEST(EPClient, AdapterDown) {
    int port = 0;
    {
        AdapterStandIn gone;
        port = gone.port();
    }
    EPClient client("wep", port, 30);
    json ch = {{"uid", "ch7"}};
    EXPECT_THROW(client.metrics(), http::HttpError);
    EXPECT_THROW(client.publish(ch), http::HttpError);
    EXPECT_THROW(client.delete_("ch7"), http::HttpError);
}

// An adapter that accepts the request and never answers: the read time-out ends the call
// (6 s with the real settings).
TEST(EPClient, AdapterThatNeverAnswers) {
    AdapterStandIn adapter;
    adapter.metrics_hang();
    EPClient client("wep", adapter.port(), 30);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.metrics(), http::HttpError);
    auto waited = std::chrono::steady_clock::now() - started;
    // Not a speed check: proves the call neither returned early nor hung.
    EXPECT_GE(waited, std::chrono::seconds(5));
    // A time-out is not followed by a second try.
    EXPECT_EQ(adapter.requests().size(), 1u);
}

// An adapter that trickles its answers, or answers with more than the cap: each request
// fails within the deadline of the whole exchange, naming the request and the limit. The
// answer, padded to 300 bytes at a byte every 200 ms, would take a minute were each read
// waited for on its own; the bound of ten times the deadline tells the two apart however
// slow the machine.
TEST(EPClient, TricklingOrOversizedAnswersFailTheRequest) {
    AdapterStandIn adapter;
    // The document is 16 characters long, {"channels": []}, and 284 spaces bring it to 300.
    // Trailing spaces are valid JSON, so a client that waited for all 300 bytes, 300 times 200 ms
    // or 60 s, would succeed and the test would notice.
    testbed::Answer slow{
        200, dump_line(testbed::metrics_document(json::array())) + std::string(284, ' ')};
    slow.trickle = std::chrono::milliseconds(200);
    adapter.server().script("GET", "/epi", slow);
    adapter.server().script("POST", "/epi/channels/ch7", slow);
    // This answer is not trickled, so its size ends the request and not the deadline: 5000 bytes
    // against a cap of 4096.
    adapter.server().script("GET", "/epi/big", testbed::Answer{200, std::string(5000, ' ')});
    EPClientSettings settings;
    settings.timeouts = {std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    settings.max_body = 4096;
    EPClient client("wep", adapter.port(), 30, false, settings);
    const std::string base = adapter.base();
    const std::string late = " failed: no whole answer within the deadline of 1 s";

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {"metrics trickled", [&] { client.metrics(); }, "GET " + base + "/epi" + late},
        {"publish answered by a trickle",
         [&] {
             json ch = {{"uid", "ch7"}};
             client.publish(ch);
         },
         "POST " + base + "/epi/channels/ch7" + late},
        {"answer over the cap", [&] { client.epi().get("/epi/big"); },
         "GET " + base + "/epi/big failed: the answer's body is over the cap of 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        // Stays empty if the call returns, so the comparison below also fails when nothing was
        // thrown.
        std::string error;
        try {
            c.call();
        } catch (const http::HttpError& e) {
            error = e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * settings.timeouts.read);
        EXPECT_EQ(error, c.error);
    }
}

// The monitor's fetch and the event loop's publication on one client at once: the GET is
// held open until the POST has arrived, which only works when the two requests travel on
// connections of their own. Were they to share one, the POST would never arrive while the
// GET waits; the adapter gives up after 30 s, and the client's deadline lies beyond that.
TEST(EPClient, PublishWhileMetricsIsInFlight) {
    // Declared before the adapter, so that its server threads are stopped before these go.
    std::mutex m;
    std::condition_variable cv;
    bool posted = false;
    AdapterStandIn adapter;
    adapter.server().handle("POST", "/epi/channels/ch7", [&](const testbed::LoggedRequest&) {
        {
            // The flag changes under the mutex that the GET handler waits with, so the POST cannot
            // fall between that handler's check and its sleep and leave it waiting.
            std::lock_guard lock(m);
            posted = true;
        }
        cv.notify_all();
        return testbed::Answer{200, "{}"};
    });
    adapter.server().handle("GET", "/epi", [&](const testbed::LoggedRequest&) {
        std::unique_lock lock(m);
        // Returns at once if the POST came first, and false after 30 s without it. The body must
        // differ in that case, not just the status, because metrics() returns the document of a
        // 500 too.
        bool ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return posted; });
        return testbed::Answer{ok ? 200 : 500, ok ? R"({"channels": []})" : R"({"late": 1})"};
    });
    EPClientSettings settings;
    settings.timeouts.read = std::chrono::seconds(60);
    EPClient client("wep", adapter.port(), 30, false, settings);
    // The async policy forces a thread of its own. A deferred call would start only at
    // fetch.get(), after the publication, and the two requests would never overlap.
    auto fetch = std::async(std::launch::async, [&] { return client.metrics(); });
    // Let the GET reach the adapter first (within 30 s).
    for (int i = 0; i < 6000 && adapter.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    json ch = {{"uid", "ch7"}};
    client.publish(ch);
    // Waits for the fetch and rethrows here whatever metrics() threw on its thread.
    EXPECT_EQ(fetch.get(), (json{{"channels", json::array()}}));
}

TEST(EPClient, ManyThreadsShareOneClient) {
    AdapterStandIn adapter;
    adapter.metrics(testbed::metrics_document(json::array({{{"uid", "x"}, {"live", false}}})));
    EPClient client("wep", adapter.port(), 30);
    // Even threads fetch and odd ones publish and delete, so 4 / 2 * 10 gives 20 GETs and 20 POSTs
    // below.
    constexpr int threads = 4, rounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value, since by reference a thread could read it after the loop
        // had moved on.
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                try {
                    if (t % 2 == 0) {
                        if (client.metrics()["channels"][0]["uid"] != "x") ++failures;
                    } else {
                        json ch = {{"uid", "c" + std::to_string(t)}, {"n", i}};
                        client.publish(ch);
                        client.delete_("c" + std::to_string(t));
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(adapter.server().count("GET", "/epi"), std::size_t(threads / 2 * rounds));
    std::size_t posts = 0;
    for (const auto& r : adapter.requests())
        if (r.method == "POST") {
            ++posts;
            // Each body must parse whole and hold n, which would fail if threads mixed their
            // requests.
            EXPECT_TRUE(json::parse(r.body).contains("n"));
        }
    EXPECT_EQ(posts, std::size_t(threads / 2 * rounds));
}

TEST(EPClient, VerboseRaisesTheRootLevelForGood) {
    LevelGuard guard(log::Level::Warning);
    // Port 1 will do, as no request is sent in this test.
    EPClient quiet("wep", 1, 30);
    EXPECT_EQ(log::level(), log::Level::Warning);
    EPClient loud("wep", 1, 30, true);
    EXPECT_EQ(log::level(), log::Level::Debug);
    // A client built without verbose leaves the level alone; it does not put Warning back.
    EPClient later("fep", 2, 60);
    EXPECT_EQ(log::level(), log::Level::Debug);
}

TEST(EPClient, EachMonitorIsNewAndUnstarted) {
    LevelGuard guard(log::Level::Info);
    testbed::StderrCapture err;
    EPClient client("wep", 1, 30);
    auto a = client.monitor();
    auto b = client.monitor();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a.get(), b.get());
    // The monitor points at this very client and not at a copy, so the client has to outlive it.
    EXPECT_EQ(&a->epc, &client);
    EXPECT_EQ(count_lines(err.text(), "INFO:root:monitor preparing"), 2u);
    EXPECT_EQ(log::level(), log::Level::Info);  // monitor() never turns verbose on
}

}  // namespace
