/*
 * Checks the health record on its own, then the store-backed state machine against a real Redis
 * server. The HealthMachine tests share one server for the suite and flush it before each test.
 * Their centre is a table that crosses marker states with report words: the report helper makes
 * one report and gathers what it did to keys, bus and log, and the table compares that with the
 * expected outcome. The later tests cover sequences of reports, unusual stored texts and a store
 * that cannot be reached.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vanta/kel/log.hpp>
#include <vanta/kel/packetizer/health_status.hpp>

#include "testbed/bus_listener.hpp"
#include "testbed/redis_server.hpp"
#include "testbed/scripted_server.hpp"
#include "testbed/stderr_capture.hpp"

using namespace vanta::kel;
using packetizer::HealthStatus;
using testbed::RedisServer;

namespace {

long long now_s() {
    return std::stoll(HealthStatus::now());
}

TEST(HealthRecord, DefaultsAndTextForm) {
    // The clock may tick over during the construction, so the stamp is held between two readings
    // instead of compared with one.
    long long before = now_s();
    HealthStatus r;
    long long after = now_s();
    EXPECT_EQ(r.status, "healthy");
    long long t = std::stoll(r.updated_at.get<std::string>());
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(HealthStatus("off", "1700000000").to_json(),
              R"({"status": "off", "updated_at": "1700000000"})");
    EXPECT_EQ(HealthStatus("unhealthy").status, "unhealthy");
}

TEST(HealthRecord, UpdatesStampOnlyOnChange) {
    // A stamp of 100 lies far in the past, so now() does not return it: if it is still there, the
    // update did not restamp.
    HealthStatus r("healthy", "100");
    r.update_to_healthy();
    EXPECT_EQ(r.updated_at, "100");
    r.update_to_unhealthy();
    EXPECT_EQ(r.status, "unhealthy");
    std::string stamped = r.updated_at.get<std::string>();
    EXPECT_NE(stamped, "100");
    HealthStatus again("unhealthy", "100");
    again.update_to_unhealthy();
    EXPECT_EQ(again.updated_at, "100");
    HealthStatus off("off", "100");
    off.update_to_healthy();
    EXPECT_EQ(off.status, "healthy");
    EXPECT_NE(off.updated_at, "100");
}

TEST(HealthRecord, FromJson) {
    auto round = HealthStatus::from_json(HealthStatus("off", "123").to_json());
    EXPECT_EQ(round.status, "off");
    EXPECT_EQ(round.updated_at, "123");

    auto empty = HealthStatus::from_json("{}");
    EXPECT_EQ(empty.status, "healthy");
    // One second of slack, as the clock may tick between from_json and this reading.
    EXPECT_LE(std::abs(std::stoll(empty.updated_at.get<std::string>()) - now_s()), 1);

    auto only_status = HealthStatus::from_json(R"({"status": "off"})");
    EXPECT_EQ(only_status.status, "off");
    EXPECT_LE(std::abs(std::stoll(only_status.updated_at.get<std::string>()) - now_s()), 1);

    // The first is an object with a member too many, the next three are valid JSON but no objects,
    // and the last two do not parse.
    for (const char* bad : {R"({"status": "off", "updated_at": "1", "extra": 1})", "[]",
                            R"("healthy")", "null", "not json", ""}) {
        EXPECT_ANY_THROW(HealthStatus::from_json(bad)) << bad;
    }
}

// The marker's state before a report.
enum class Marker { Absent, NoExpiry, Ttl };
struct MarkerCase {
    const char* name;
    Marker kind;
    long long ttl;  // the TTL reading: -2, -1, or seconds
};

// Redis answers TTL with -2 for a missing key and -1 for one without expiry; both count as a
// budget below the limits. The pairs 44/45 and 69/70 stand on either side of the limits 45 and 70,
// which are compared with less-than.
const MarkerCase kMarkers[] = {
    {"absent", Marker::Absent, -2}, {"no-expiry", Marker::NoExpiry, -1},
    {"44", Marker::Ttl, 44},        {"45", Marker::Ttl, 45},
    {"69", Marker::Ttl, 69},        {"70", Marker::Ttl, 70},
};

// One server is enough for the suite because the tests only need empty data, which the flush in
// SetUp gives them. The log level is shared by the whole process, so it is saved there and put
// back in TearDown.
class HealthMachine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { redis_ = new RedisServer(); }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }
    void SetUp() override {
        redis_->cmd({"FLUSHALL"});
        saved_ = log::level();
        log::set_level(log::Level::Debug);  // the outside call's DEBUG line shows it ran
    }
    void TearDown() override { log::set_level(saved_); }

    static void place_marker(const MarkerCase& m) {
        if (m.kind == Marker::NoExpiry) redis_->cmd({"SET", "ch:c1:health", ""});
        // A whole number of seconds in milliseconds reads back as that TTL for half a second.
        if (m.kind == Marker::Ttl)
            redis_->cmd({"PSETEX", "ch:c1:health", std::to_string(m.ttl * 1000), ""});
    }
    static long long ttl(const std::string& key) { return redis_->ttl(key); }
    static std::optional<std::string> get(const std::string& key) { return redis_->get(key); }

    static RedisServer* redis_;
    log::Level saved_{};
};
RedisServer* HealthMachine::redis_ = nullptr;

// Everything one report did, as seen from outside.
struct Effects {
    std::optional<std::string> status_text;
    long long status_ttl;
    long long marker_ttl;
    std::vector<std::string> events;                // "channel payload"
    std::string outside_calls;                      // captured DEBUG lines of the outside call
    std::chrono::steady_clock::time_point read_at;  // when the expiries were read
};

Effects report(RedisServer& redis, const std::string& status) {
    // Subscribed before the report is made, since Redis keeps no published message for later
    // subscribers.
    testbed::BusListener bus(redis.settings(), "ev:1:sv:error:ch:c1");
    Effects fx;
    {
        Store store(redis.settings());
        // Captures standard error around the update alone, so a line about c1 found in it comes
        // from this report.
        testbed::StderrCapture cap;
        HealthStatus::update_status("c1", status, store);
        fx.outside_calls = cap.text();
    }
    // The expiries first: they read back in whole seconds, which the wait for the bus to
    // fall quiet must not eat into.
    fx.status_text = redis.get("ch:c1:status");
    fx.status_ttl = redis.ttl("ch:c1:status");
    fx.marker_ttl = redis.ttl("ch:c1:health");
    fx.read_at = std::chrono::steady_clock::now();
    for (const auto& [channel, message] : bus.take(std::chrono::milliseconds(150)))
        fx.events.push_back(channel + " " + message);
    return fx;
}

TEST_F(HealthMachine, ReportTableAgainstMarkerTable) {
    const char* reports[] = {"healthy", "unhealthy", "off", "degraded"};
    for (const auto& m : kMarkers) {
        for (const char* rep : reports) {
            SCOPED_TRACE(std::string("marker ") + m.name + ", report " + rep);
            // The marker's TTL reads back as its whole second for half a second only: a
            // report that a busy machine held up longer is made again.
            Effects fx;
            // The 400 ms leave a margin below the half second in which the reading holds. Each
            // attempt starts from a flushed store, so a slow one leaves nothing behind; if all
            // twenty are slow, the last is judged as it is.
            for (int attempt = 0; attempt < 20; ++attempt) {
                redis_->cmd({"FLUSHALL"});
                const auto placed = std::chrono::steady_clock::now();
                place_marker(m);
                fx = report(*redis_, rep);
                if (fx.read_at - placed < std::chrono::milliseconds(400)) break;
            }
            std::string r = rep;
            bool calls_false = fx.outside_calls.find("increases false for c1") != std::string::npos;
            bool calls_true = fx.outside_calls.find("increases true for c1") != std::string::npos;
            long long marker_before = m.kind == Marker::Absent ? -2 : m.ttl;

            if (r == "off") {
                ASSERT_TRUE(fx.status_text);
                EXPECT_EQ(HealthStatus::from_json(*fx.status_text).status, "off");
                EXPECT_EQ(fx.status_ttl, -1);
                EXPECT_EQ(fx.marker_ttl, marker_before);
                EXPECT_TRUE(fx.events.empty());
                EXPECT_FALSE(calls_false || calls_true);
            } else if (r == "healthy") {
                EXPECT_TRUE(calls_false);
                EXPECT_FALSE(calls_true);
                EXPECT_TRUE(fx.events.empty());
                // Absent and no-expiry fall in here through their negative readings: -2 becomes 22
                // and -1 becomes 23, while 44, 45 and 69 become 68, 69 and 93.
                if (m.ttl < 70) {
                    ASSERT_TRUE(fx.status_text);
                    EXPECT_EQ(HealthStatus::from_json(*fx.status_text).status, "healthy");
                    EXPECT_EQ(fx.marker_ttl, m.ttl + 24);
                    EXPECT_EQ(fx.status_ttl, m.ttl + 24);
                    EXPECT_EQ(get("ch:c1:health"), "");
                } else {
                    // Only the marker at 70 gets here: the budget is not topped up and no record
                    // is written, yet the sensitivity call checked above was made.
                    EXPECT_FALSE(fx.status_text);
                    EXPECT_EQ(fx.marker_ttl, 70);
                }
            } else {  // unhealthy, and any other text
                if (m.ttl < 45) {
                    ASSERT_TRUE(fx.status_text);
                    EXPECT_EQ(HealthStatus::from_json(*fx.status_text).status, "unhealthy");
                    EXPECT_EQ(fx.status_ttl, -1);
                    EXPECT_EQ(fx.events, std::vector<std::string>{"ev:1:sv:error:ch:c1 unhealthy"});
                    EXPECT_TRUE(calls_true);
                    // An unhealthy verdict does not touch the budget: the marker is left to run
                    // down by itself.
                    EXPECT_EQ(fx.marker_ttl, marker_before);
                } else {
                    EXPECT_FALSE(fx.status_text);
                    EXPECT_TRUE(fx.events.empty());
                    EXPECT_FALSE(calls_true || calls_false);
                }
            }
        }
    }
}

TEST_F(HealthMachine, RepeatedUnhealthyKeepsTheFirstStamp) {
    Store store(redis_->settings());
    redis_->cmd({"SET", "ch:c1:status", HealthStatus("healthy", "100").to_json()});
    HealthStatus::update_status("c1", "unhealthy", store);
    auto first = HealthStatus::from_json(*get("ch:c1:status"));
    EXPECT_EQ(first.status, "unhealthy");
    EXPECT_NE(first.updated_at, "100");
    // No marker was placed, so the second report takes effect too: it publishes again but keeps
    // the stamp, because the status is unchanged.
    Effects fx = report(*redis_, "unhealthy");
    EXPECT_EQ(fx.events.size(), 1u);
    EXPECT_EQ(HealthStatus::from_json(*fx.status_text).updated_at, first.updated_at);
}

TEST_F(HealthMachine, OffDropsExpiryAndLaterHealthyAt70WritesNothing) {
    Store store(redis_->settings());
    redis_->cmd({"PSETEX", "ch:c1:health", "80000", ""});
    redis_->cmd({"SET", "ch:c1:status", HealthStatus().to_json(), "EX", "80"});
    HealthStatus::update_status("c1", "off", store);
    EXPECT_EQ(ttl("ch:c1:status"), -1);
    EXPECT_EQ(ttl("ch:c1:health"), 80);
    // The budget of 80 seconds is not below 70, so even the record's status is left alone. It
    // takes a healthy report with the marker below 70 to turn it back.
    HealthStatus::update_status("c1", "healthy", store);
    EXPECT_EQ(HealthStatus::from_json(*get("ch:c1:status")).status, "off");
}

TEST_F(HealthMachine, StoredTextsThatDecideTheRecord) {
    Store store(redis_->settings());
    // The empty text counts as no record.
    redis_->cmd({"SET", "ch:c1:status", ""});
    HealthStatus::update_status("c1", "healthy", store);
    EXPECT_EQ(HealthStatus::from_json(*get("ch:c1:status")).status, "healthy");

    // A record with an extra member: healthy and unhealthy fail with nothing written,
    // "off" replaces it.
    const std::string bad = R"({"status": "healthy", "updated_at": "1", "x": 1})";
    for (const char* rep : {"healthy", "unhealthy"}) {
        // Without a marker both reports would have something to write, so the unchanged keys show
        // that the record is parsed before the writes are sent.
        redis_->cmd({"DEL", "ch:c1:health"});
        redis_->cmd({"SET", "ch:c1:status", bad});
        EXPECT_ANY_THROW(HealthStatus::update_status("c1", rep, store)) << rep;
        EXPECT_EQ(get("ch:c1:status"), bad);
        EXPECT_EQ(ttl("ch:c1:health"), -2);
    }
    HealthStatus::update_status("c1", "off", store);
    EXPECT_EQ(HealthStatus::from_json(*get("ch:c1:status")).status, "off");
}

TEST_F(HealthMachine, StoreDownReachesTheCaller) {
    StoreSettings settings = redis_->settings();
    settings.port = testbed::free_port();
    Store store(settings);
    // The three words cover both paths through the report: healthy and unhealthy read first, while
    // off only writes.
    for (const char* rep : {"healthy", "unhealthy", "off"})
        EXPECT_THROW(HealthStatus::update_status("c1", rep, store), StoreError);
}

}  // namespace
