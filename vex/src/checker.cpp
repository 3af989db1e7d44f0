// Construction, entry points and the cycle of the stream checker, and the pauses and the
// reload its steps share.
#include <cstdlib>
#include <stdexcept>
#include <vanta/kel/log.hpp>
#include <vanta/kel/memory.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/value_text.hpp>
#include <vanta/kel/vex/reload.hpp>

#include "checker_steps.hpp"

namespace vanta::kel::vex {
namespace {

// Takes out of the output settings the ABR groups of the channels whose pipe data was
// missing in this cycle: their streams were not looked at (a refresh has been asked for),
// so there is nothing to judge them by, and a channel that is merely being refreshed must
// not be reported unhealthy. False when that leaves no group, so that the evaluation is not
// taken for one of a media server without channels. Settings without a list of groups
// are left to the evaluation.
bool keep_measured_groups(json& output_config, const json& output_status,
                          const std::vector<std::optional<std::string>>& kvpipes) {
    // Collects the uids whose pipe data is missing. kvpipes[i] belongs to output_status[i], so one
    // index walks both, up to the shorter length. An entry with app "liven" is not counted as
    // unmeasured.
    ChannelSet unmeasured;
    for (std::size_t i = 0; i < kvpipes.size() && i < output_status.size(); ++i)
        if (!kvpipes[i] && output_status[i].at("app") != "liven")
            unmeasured.insert(text_or_json(output_status[i].at("app")));
    if (unmeasured.empty() || !output_config.is_object()) return true;
    auto settings = output_config.find("RtmpSettings");
    if (settings == output_config.end() || !settings->is_object()) return true;
    auto abr = settings->find("abr");
    // A list that is already empty gives true, so the evaluation still sees it and publishes its
    // notice; false is kept for a list emptied here.
    if (abr == settings->end() || !abr->is_array() || abr->empty()) return true;
    json kept = json::array();
    for (auto& group : *abr) {
        auto app = group.is_object() ? group.find("app") : group.end();
        if (group.is_object() && app != group.end() && unmeasured.count(text_or_json(*app)) > 0)
            continue;
        kept.push_back(std::move(group));
    }
    *abr = std::move(kept);
    // With groups for channels a and b and pipe data missing for a, only b's group stays; with a's
    // group alone the result is false.
    return !abr->empty();
}

ChannelSet channel_set(const Reply& members) {
    ChannelSet set;
    for (auto& uid : members.strings()) set.insert(std::move(uid));
    return set;
}

}  // namespace

StoreSettings b8_store_settings() {
    StoreSettings s;
    s.port = B8_STORE_PORT;
    if (const char* password = std::getenv(B8_PASSWORD_ENV); password != nullptr)
        s.password = password;
    return s;
}

std::shared_ptr<Store> build_broker_b8() {
    return std::make_shared<Store>(b8_store_settings());
}

CheckerSettings::CheckerSettings() : store_b8(b8_store_settings()) {}

// index_ holds positions in entries_, so the size is recorded before the append and equals the new
// entry's place: the third uid gets index 2.
std::vector<std::string>& HealthyStreams::operator[](const std::string& uid) {
    auto it = index_.find(uid);
    if (it != index_.end()) return entries_[it->second].second;
    index_.emplace(uid, entries_.size());
    entries_.emplace_back(uid, std::vector<std::string>{});
    return entries_.back().second;
}

// Unlike operator[], this adds nothing. Null means the uid has no entry, which differs from an
// entry with an empty list.
const std::vector<std::string>* HealthyStreams::find(const std::string& uid) const {
    auto it = index_.find(uid);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::string HealthyStreams::text() const {
    json j = json::object();
    for (const auto& [uid, names] : entries_) j[uid] = names;
    return dump_line(j);
}

const TimingRecord* TimingData::measurement(std::size_t position) const {
    for (const auto& [pos, record] : out)
        if (pos == position) return &record;
    return nullptr;
}

CheckerSteps::CheckerSteps(CheckerSettings settings)
    : settings_(std::move(settings)), executor(settings_.pool_size) {}

void CheckerSteps::pause(std::chrono::milliseconds duration) const {
    if (settings_.sleeper)
        settings_.sleeper(duration);
    else
        std::this_thread::sleep_for(duration);
}

void CheckerSteps::reload() const {
    reload_nimble_config(settings_.api);
}

int CheckerSteps::_increment_target(int target, std::size_t total) {
    if (total == 0) return 0;
    const long long next = static_cast<long long>(target) + 1;
    return next >= static_cast<long long>(total) ? 0 : static_cast<int>(next);
}

VEXChecker::VEXChecker(bool verbose, CheckerSettings settings)
    : steps_(std::make_unique<CheckerSteps>(std::move(settings))) {
    if (verbose) log::set_level(log::Level::Debug);
    log::info("checker preparing");
}

VEXChecker::~VEXChecker() = default;

const CheckerSettings& VEXChecker::settings() const {
    return steps_->settings();
}

// Leaves only by an exception, since start() loops without end.
void VEXChecker::run(bool verbose, CheckerSettings settings) {
    VEXChecker checker(verbose, std::move(settings));
    checker.start();
}

std::thread VEXChecker::thread(CheckerSettings settings) {
    return std::thread([settings = std::move(settings)]() mutable {
        // An exception leaving a thread's body would end the whole supervisor.
        try {
            run(false, std::move(settings));
        } catch (const std::exception& e) {
            log::error("checker stopped: {}", e.what());
            log::print_exception(e);
        } catch (...) {
            log::error("checker stopped: unknown failure");
        }
    });
}

void VEXChecker::prepare() {
    log::info("checker starting");
    broker_ = std::make_shared<Store>(settings().store);
    broker_b8_ = std::make_shared<Store>(settings().store_b8);
    target_ = -1;
}

void VEXChecker::start() {
    prepare();
    for (;;) cycle();
}

void VEXChecker::cycle() {
    if (!broker_ || !broker_b8_) throw std::logic_error("the checker has not been prepared");
    CheckerSteps& steps = *steps_;
    bool failed = false;
    try {
        InputStatus inputs = steps._fetch_input_status();
        auto [output_config, output_status] = steps._fetch_output_status();

        auto sets = send_together(*broker_b8_, {{"SMEMBERS", PULL_BASED_CHANNELS},
                                                {"SMEMBERS", FORGIVING_HEALTH_CHANNELS}});
        steps._update_incoming_bitrates(*broker_, inputs.input_status);
        // Nothing further reads the input documents: they are not held through the streams'
        // work beside the output documents.
        inputs = {};
        target_ = CheckerSteps::_increment_target(target_, output_status.size());
        const auto cycle = std::make_shared<const CycleContext>(CycleContext{
            broker_, broker_b8_, channel_set(sets.at(0)), channel_set(sets.at(1)), target_});

        auto status = std::make_shared<const json>(std::move(output_status));
        const auto kvpipes = steps._load_pipe_data(*broker_, *status);
        auto output_streams = std::make_shared<const HealthyStreams>(
            steps._process_output_streams(cycle, status, kvpipes));
        if (log::enabled(log::Level::Debug))
            log::debug("output_streams: " + output_streams->text());

        if (keep_measured_groups(output_config, *status, kvpipes))
            steps._evaluate_health_status(
                cycle, std::make_shared<const json>(std::move(output_config)), output_streams);
    } catch (const std::exception& e) {
        log::info("No VEX Channels or VEX is Offline");
        log::info(e.what());
        log::print_exception(e);
        failed = true;
    }
    // The cycle's documents and stream work are freed by now: their pages go back before
    // the pause rather than stay with malloc through it.
    return_free_memory();
    if (failed) steps.pause(FAILED_CYCLE_PAUSE);
    steps.pause(CYCLE_PAUSE);
}

}  // namespace vanta::kel::vex
