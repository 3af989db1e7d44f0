/*
 * Turns events from the main store's bus into publications: run subscribes and listens,
 * handle_waiting drains what has queued, and dispatch picks the handler by the kind that classify
 * gives. A channel event reads the channel's record, pack and pipes from the core API, then either
 * publishes the channel or moves it to another input group. What must outlast one event sits in
 * the store (unsettled uids, locks, counters, chosen groups), in handled_ and next_retry_, and in
 * what the clients hold back. Uids are added to the unsettled set before their events are handled,
 * and are taken out only when no client has anything pending.
 */
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vanta/kel/keys.hpp>
#include <vanta/kel/log.hpp>
#include <vanta/kel/maes/event_loop.hpp>
#include <vanta/kel/maes/groups.hpp>
#include <vanta/kel/maes/waiting_events.hpp>
#include <vanta/kel/packetizer/health_status.hpp>
#include <vanta/kel/pipeline.hpp>
#include <vanta/kel/value_text.hpp>

namespace vanta::kel::maes {

namespace {

// A stored group read back: a whole number, or none for a missing key, another text or
// a failed read.
std::optional<long long> stored_group(const Reply& reply) {
    if (reply.type != Reply::Type::String) return std::nullopt;
    return parse_whole(reply.str);
}

const char* kind_name(json::value_t kind) {
    switch (kind) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "a list";
        default:
            return "a JSON value";
    }
}

}  // namespace

void real_sleep(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

// DEFAULT_OUTPUTS is the system's fixed name for the outputs every channel record starts
// with, so it keeps a constant's spelling. It is a function because each record gets a
// fresh list of its own, made at the moment of the event: no list is kept for all records
// that one of them could change for the others.
json DEFAULT_OUTPUTS() {
    return json::array({json{{"type", "pulledhls"}}, json{{"type", "pulledrtmp"}}});
}

// settings_ is declared before session_, so the session is built from the member that took the
// settings over, not from the emptied parameter.
EventLoop::EventLoop(LoopSettings settings, EndpointClients clients)
    : settings_(std::move(settings)),
      clients_(std::move(clients)),
      session_(settings_.core_host, settings_.core_port, HEADERS, settings_.core_timeouts,
               settings_.core_max_body),
      fetchers_(ASIDE_SESSIONS) {
    // The position in this list is the `side` that fetch_aside takes, so requests for different
    // sides never share a session.
    for (std::size_t i = 0; i < ASIDE_SESSIONS; ++i)
        aside_sessions_.push_back(
            std::make_unique<http::Session>(settings_.core_host, settings_.core_port, HEADERS,
                                            settings_.core_timeouts, settings_.core_max_body));
}

void EventLoop::run(const std::function<bool()>& stop) {
    auto stopped = [&] { return stop && stop(); };
    while (!stopped()) {
        try {
            qim::Broker broker(settings_.broker);
            // Subscribing comes before resume, so an event published while the leftovers are
            // handled reaches this connection instead of being missed.
            for (const auto& pattern : subscription_patterns()) broker.psubscribe(pattern);
            log::debug("listening");
            resume(broker);
            broker.listen([&](const qim::Event& e) { handle_waiting({e}, broker); }, stop,
                          [&] { retry_pending(broker); });
        } catch (const std::exception& e) {
            log::error("broker error {}", e.what());
            log::print_exception(e);
            // Without the pause, a store that is down would be tried again in a tight loop.
            settings_.sleep(settings_.broker_pause);
        }
    }
}

std::vector<std::string> subscription_patterns(const std::vector<std::string>& names) {
    std::vector<std::string> patterns{std::string(DEBUG_PATTERN)};
    // For the names {"a", "b"} the order is the debug pattern, the notice of b, the notice of a,
    // then the two channel patterns.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        patterns.push_back(endpoint_notice_pattern(*it));
    patterns.insert(patterns.end(), CHANNEL_PATTERNS.begin(), CHANNEL_PATTERNS.end());
    return patterns;
}

std::vector<std::string> EventLoop::subscription_patterns() const {
    std::vector<std::string> names;
    for (const NamedClient& c : clients_) names.push_back(c.name);
    return maes::subscription_patterns(names);
}

EndpointClient* EventLoop::guarded_dispatch(const qim::Event& event, qim::Broker& broker) {
    // Still set when a later step of the event throws, so handle_waiting can flush what an urgent
    // event's client already holds.
    EndpointClient* through = nullptr;
    try {
        dispatch(event, broker, &through);
    } catch (const std::exception& e) {
        log::error("event error {}", e.what());
        log::print_exception(e);
    }
    return through;
}

void EventLoop::resume(qim::Broker& broker) {
    // SCAN is done only when it hands the cursor "0" back. A page without markers may come before
    // that, so an empty page does not end the loop.
    std::string cursor = "0";
    do {
        Reply page =
            broker.command({"SCAN", cursor, "MATCH", keys::REFRESHING_PATTERN, "COUNT", "1000"});
        if (page.elements.size() != 2)
            throw StoreError("redis answered SCAN with an unexpected reply");
        cursor = page.elements[0].text().value_or("0");
        const auto markers = page.elements[1].strings();
        if (!markers.empty()) broker.del(markers);
    } while (cursor != "0");

    std::vector<qim::Event> again;
    for (const auto& uid : broker.smembers(keys::UNSETTLED_CHANNELS)) {
        if (!keys::accept_uid(uid, "the set " + keys::UNSETTLED_CHANNELS)) continue;
        // The set keeps only uids, not what kind of event was read. A notice publishes the core
        // API's present record, whereas an error event could move the channel to another group.
        again.push_back(qim::Event{"pmessage", std::string(CHANNEL_PATTERNS[0]),
                                   keys::notice_event_channel(uid), "unsettled"});
    }
    if (again.empty()) return;
    log::info("{} channels whose events were not all settled are handled again", again.size());
    handle_waiting(again, broker);
}

void EventLoop::note_unsettled(const std::vector<qim::Event>& events, qim::Broker& broker) {
    Command sadd{"SADD", keys::UNSETTLED_CHANNELS};
    for (const auto& e : events) {
        Classified c = classify(e);
        if (c.channel_event() && keys::valid_uid(c.name)) sadd.push_back(std::move(c.name));
    }
    // Only the command and the key are there: none of the events gave a usable uid, and Redis
    // refuses SADD without members.
    if (sadd.size() == 2) return;
    try {
        broker.command(sadd);
    } catch (const std::exception& e) {
        // The events are handled all the same; only a death of the loop before their
        // effects are written would go unrepaired.
        log::error("event error {}", e.what());
    }
}

bool EventLoop::any_pending() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const NamedClient& c) {
        return c.client != nullptr && c.client->pending();
    });
}

// handled_ is emptied even of uids that stay in the set. With a and b handled and an event of b
// still waiting, only a is removed; b is listed again when its later event has been handled.
void EventLoop::settle(const WaitingEvents& waiting, qim::Broker& broker) {
    if (handled_.empty() || any_pending()) return;
    Command srem{"SREM", keys::UNSETTLED_CHANNELS};
    for (auto& uid : handled_)
        if (!waiting.waits_for(uid)) srem.push_back(std::move(uid));
    handled_.clear();
    if (srem.size() == 2) return;
    try {
        broker.command(srem);
    } catch (const std::exception& e) {
        // Left in the set, they are only handled once more at the next start.
        log::error("event error {}", e.what());
    }
}

void EventLoop::retry_pending(qim::Broker& broker) {
    if (!any_pending()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_retry_) return;
    // With a pending_retry of 2000 ms, a try at 10 s bars the next one until 12 s. If a flush
    // fails, flush_publications counts the pause from the moment of that failure instead.
    next_retry_ = now + settings_.pending_retry;
    flush_publications();
    // An empty queue is passed because retries run between events. An event read later puts its
    // uid into the set again.
    settle(WaitingEvents{}, broker);
}

void EventLoop::handle_waiting(const std::vector<qim::Event>& arrived, qim::Broker& broker) {
    // The events of rounds up to `batch` are the ones whose publications are written
    // together; those arriving meanwhile belong to `round`.
    WaitingEvents waiting;
    unsigned batch = 0;
    auto take_in = [&](const std::vector<qim::Event>& events, unsigned in_round) {
        // The uids are noted before the events are queued, so a death of the loop at any point
        // after this finds them in the store.
        note_unsettled(events, broker);
        for (const auto& e : events) waiting.add(e, in_round);
    };
    take_in(arrived, batch);
    take_in(broker.waiting(), batch);
    unsigned round = batch + 1;
    // An event that arrived alone is handled exactly as on its own: its publications are
    // written as they happen. Holding them only pays when others wait behind it.
    if (waiting.size() > 1) defer_publications();
    // Two events arriving together form round 0 and are deferred. A third that arrives meanwhile
    // gets round 1. Once round 0 is used up, oldest_round() is 1, above batch 0: the clients are
    // flushed, batch becomes 1 and round 2, and the third event, now alone, is published without
    // deferring.
    while (!waiting.empty()) {
        const auto next = waiting.take();
        EndpointClient* through = guarded_dispatch(next.event, broker);
        Classified c = classify(next.event);
        // A failed event counts as handled too: its uid leaves the set at the next settle and is
        // not replayed at the next start.
        if (c.channel_event()) handled_.push_back(std::move(c.name));
        take_in(broker.waiting(), round);
        // An error event of a later round may be taken before the batch is used up. The oldest
        // round is then still the batch's, so the common flush waits for the rest of the batch.
        if (waiting.empty() || waiting.oldest_round() > batch) {
            flush_publications();
            settle(waiting, broker);
            batch = round++;
            // A round of one is handled as a lone event.
            if (waiting.size() > 1) defer_publications();
        } else if (next.urgent && through != nullptr) {
            // The switch takes effect now, through the client it went through.
            flush_publications(through);
            // This branch is reached only while events of the batch still wait, so the client goes
            // back to holding publications for them.
            through->defer();
        }
    }
}

void EventLoop::defer_publications() {
    // An entry's client may be null. Deferring and flushing pass over it, remove_everywhere logs
    // it, and client_for throws for a channel that matches it.
    for (const NamedClient& c : clients_)
        if (c.client != nullptr) c.client->defer();
}

void EventLoop::flush_publications(EndpointClient* only) {
    for (const NamedClient& c : clients_) {
        if (c.client == nullptr || (only != nullptr && c.client != only)) continue;
        try {
            c.client->flush();
        } catch (const std::exception& e) {
            // The failure stays here so that the other clients are still flushed. While the failed
            // client reports pending changes, settle leaves the unsettled set alone and
            // retry_pending tries again.
            next_retry_ = std::chrono::steady_clock::now() + settings_.pending_retry;
            log::error("event error {}", e.what());
            log::print_exception(e);
        }
    }
}

void EventLoop::dispatch(const qim::Event& event, qim::Broker& broker, EndpointClient** through) {
    const Classified c = classify(event);
    switch (c.kind) {
        case EventKind::Confirmation:
            log::info("maestro ready");
            return;
        case EventKind::Other:
            return;
        case EventKind::Debug:
            toggle_log_level();
            return;
        case EventKind::EndpointNotice:
            answer_endpoint_notice(event.channel, c.name, broker);
            return;
        case EventKind::ChannelError:
            handle_channel_event(event, c, broker, through);
            return;
        case EventKind::ChannelNotice:
            break;
    }
    // No marker key is built from a name that is not a valid uid.
    if (!keys::valid_uid(c.name)) {
        handle_channel_event(event, c, broker, through);  // which refuses it
        return;
    }
    // A refresh request that the checker sent is answered once this notice is handled,
    // whatever came of it; the checker may ask again from then on.
    const std::string marker = keys::refreshing(c.name);
    auto release = [&] {
        try {
            broker.del(marker);
        } catch (const std::exception&) {
            // The marker runs out by itself; the notice's own outcome stands.
        }
    };
    try {
        handle_channel_event(event, c, broker, through);
    } catch (...) {
        // Released before the rethrow, so the checker can ask again after a failure as well. The
        // release swallows its own store errors, which therefore cannot replace the one being
        // passed on.
        release();
        throw;
    }
    release();
}

void EventLoop::toggle_log_level() {
    // The earlier level is not remembered: from a level above Info, two toggles end at Info.
    log::set_level(log::level() > log::Level::Debug ? log::Level::Debug : log::Level::Info);
}

json EventLoop::core_document(const std::string& path, json::value_t kind, const char* what) {
    return core_document(session_, path, kind, what);
}

json EventLoop::core_document(http::Session& session, const std::string& path, json::value_t kind,
                              const char* what) {
    http::Response resp = session.get(path);
    // A 404 is a failure here like any other status. Only handle_channel_event, which fetches the
    // channel record itself, reads it as a removed channel.
    if (resp.status != 200)
        throw std::runtime_error(
            fmt::format("core api answered {} to {} of {}", resp.status, what, path));
    json doc = parse_json(resp.body, "core api " + path);
    // Callers iterate over or index the document without testing its type again. An empty list or
    // object passes.
    if (doc.type() != kind)
        throw std::runtime_error(fmt::format("core api sent {} for {} of {}, not {}",
                                             doc.type_name(), what, path, kind_name(kind)));
    return doc;
}

EventLoop::Aside::~Aside() {
    // The task uses a session of the loop's: it ends before another can be handed it.
    if (pending_.valid()) pending_.wait();
}

json EventLoop::Aside::get() {
    if (!pending_.valid()) throw std::logic_error("no core-API document was asked for");
    // Raises the request's failure in the loop's thread. It also leaves the future invalid, so a
    // second call ends in the logic error above.
    return pending_.get();
}

EventLoop::Aside EventLoop::fetch_aside(std::size_t side, std::string path, json::value_t kind,
                                        const char* what) {
    // The task keeps a reference to the session and the bare pointer `what`, so both must outlive
    // it; the callers pass string literals.
    http::Session& session = *aside_sessions_.at(side);
    return Aside(fetchers_.submit([this, &session, path = std::move(path), kind, what] {
        return core_document(session, path, kind, what);
    }));
}

void EventLoop::answer_endpoint_notice(const std::string& channel, const std::string& name,
                                       qim::Broker& broker) {
    // The name must equal a client's name, because below it is only searched for as a substring:
    // an empty name would be found in every packetizer.
    if (std::none_of(clients_.begin(), clients_.end(),
                     [&](const NamedClient& c) { return c.name == name; }))
        throw std::invalid_argument(
            fmt::format("endpoint notice on {} names no known endpoint", channel));
    json channels = core_document("/channels", json::value_t::array, "the channel list");
    std::vector<Command> commands;
    auto flush = [&] {
        if (!commands.empty()) send_together(broker, commands);
    };
    try {
        for (const auto& rec : channels) {
            // Tested first, so a channel that is not live cannot fail the notice through its other
            // fields.
            if (!truthy(rec.at("live"))) continue;
            const json& packetizer = rec.at("packetizer");
            if (!packetizer.is_string())
                throw std::invalid_argument("channel packetizer is not a text: " +
                                            dump_line(packetizer));
            if (packetizer.get_ref<const std::string&>().find(name) == std::string::npos) continue;
            std::string uid = text_or_json(rec.at("uid"));
            if (!keys::accept_uid(uid, "the core API's channel list")) continue;
            std::string sensitivity = text_or_json(rec.at("switchingSensibility"));
            // The counter is set to the sensitivity itself, so the error event passes at once:
            // with a sensitivity of 5, failover reads 5 and 5 >= 5 holds. Both commands have been
            // sent before the loop takes its next event, so the counter is in place although
            // PUBLISH comes first.
            commands.push_back({"PUBLISH", packetizer::error_event_channel(uid), "1"});
            commands.push_back({"SET", keys::switching_counter(uid), sensitivity});
        }
    } catch (...) {
        // What the channels before the faulty record asked for is still done.
        flush();
        throw;
    }
    flush();
}

EndpointClient& EventLoop::client_for(const json& ch, const std::string& ch_uid) {
    const json& packetizer = ch.at("packetizer");
    EndpointClient* chosen = nullptr;
    if (packetizer.is_string()) {
        const auto& p = packetizer.get_ref<const std::string&>();
        // The first match in client order wins: with clients "a" and "ab", a packetizer "ab1" goes
        // to "a". A match whose client is null ends the search too, and the channel is refused
        // below.
        for (const NamedClient& c : clients_)
            if (p.starts_with(c.name)) {
                chosen = c.client;
                break;
            }
    }
    // A channel that names no client is never published through another channel's one.
    if (chosen == nullptr)
        throw std::invalid_argument(
            fmt::format("channel {} has packetizer {}, which names no endpoint client", ch_uid,
                        dump_line(packetizer)));
    return *chosen;
}

// Without a record there is no packetizer to choose a client by, so every client is told. One that
// fails is logged and the rest still get the removal.
void EventLoop::remove_everywhere(const std::string& ch_uid) {
    for (const NamedClient& c : clients_) {
        try {
            if (c.client == nullptr) throw std::logic_error("endpoint client missing");
            c.client->delete_(ch_uid);
        } catch (const std::exception& e) {
            log::error("event error {}", e.what());
            log::print_exception(e);
        }
    }
}

void EventLoop::handle_channel_event(const qim::Event& event, const Classified& c,
                                     qim::Broker& broker, EndpointClient** through) {
    debug_text([&] { return event.describe(); });
    const std::string& ch_uid = c.name;
    if (ch_uid.empty())
        throw std::invalid_argument(
            fmt::format("event channel {} names no channel", event.channel));
    if (!keys::accept_uid(ch_uid, "the event channel " + event.channel)) return;

    const std::string path = "/channels/" + http::encode_segment(ch_uid);
    http::Response resp = session_.get(path);
    if (resp.status == 404) {
        log::debug("removing channel {}, api returns {}", ch_uid, resp.status);
        remove_everywhere(ch_uid);
        return;
    }
    // Only a 404 removes a channel. Any other answer leaves it published as it is, so a core API
    // in trouble takes nothing off the air.
    if (resp.status != 200) {
        log::error("core api returning {}", resp.status);
        return;
    }
    json ch = parse_json(resp.body, "core api " + path);
    if (!ch.is_object())
        throw std::runtime_error(
            fmt::format("core api sent {} for channel {}, not an object", ch.type_name(), ch_uid));
    // A record without uid fails further on, as ever.
    const auto uid = ch.find("uid");
    // The record's uid is checked apart from the event's, because most store keys further on are
    // built from the record's.
    if (uid != ch.end() &&
        !keys::accept_uid(text_or_json(*uid), "the core API's record of channel " + ch_uid))
        return;
    EndpointClient& epc = client_for(ch, ch_uid);
    if (through != nullptr) *through = &epc;

    // The pack, the pipes and, for a live channel's notice, the inputs depend on the id
    // only: they are asked for at once, each on a session of its own. The inputs are used
    // (and their failure raised) where they always were, after the channel is stored.
    std::string base = "/channels/" + http::encode_segment(text_or_json(ch.at("id")));
    const auto live = ch.find("live");
    // Stays empty for an error event, where switch_group asks for the inputs only once the switch
    // goes ahead, and for a channel that is not live, where publish_notice returns before it needs
    // them.
    Aside inputs;
    if (c.kind == EventKind::ChannelNotice && live != ch.end() && truthy(*live))
        inputs = fetch_aside(1, base + "/streams/in", json::value_t::array, "the inputs");
    {
        Aside pack = fetch_aside(0, base + "/pack", json::value_t::object, "the pack");
        json pipes;
        std::exception_ptr pipes_failed;
        try {
            pipes = core_document(session_, base + "/pipes", json::value_t::array, "the pipes");
        } catch (const std::exception&) {
            // Held back until the pack's answer is in: when both requests fail, the pack's failure
            // is the one raised.
            pipes_failed = std::current_exception();
        }
        ch["pack"] = pack.get();
        if (pipes_failed) std::rethrow_exception(pipes_failed);
        ch["pipes"] = std::move(pipes);
    }
    ch["out"] = DEFAULT_OUTPUTS();

    // A pack without the flag is not pull-based.
    const json& pack = ch["pack"];
    // The order of the two tests matters: at() throws when the key is missing, so only a pack with
    // the flag set needs a packetizer. The result decides nothing but whether the switching lines
    // are logged.
    bool is_pull_based =
        truthy(pack.value("is_pull_based", json(false))) && pack.at("packetizer") == "vex2";

    if (c.kind == EventKind::ChannelError) {
        failover(ch, ch_uid, is_pull_based, epc, broker);
        return;
    }
    publish_notice(ch, epc, inputs, broker);
}

void EventLoop::publish_notice(json& ch, EndpointClient& epc, Aside& inputs, qim::Broker& broker) {
    std::string uid = text_or_json(ch.at("uid"));
    bool live = truthy(ch.at("live"));
    // The record is written out before this event's inputs are put into it, so the stored text has
    // the pack, pipes and outputs but not those inputs.
    std::vector<Command> commands = {{"SADD", keys::CHANNELS, uid},
                                     {"SET", keys::channel(uid), dump_line(ch)}};
    if (!live) {
        send_together(broker, commands);
        log::info("ch {} notice", uid);
        debug_text([&] { return dump_line(ch); });
        epc.publish(ch);
        // Comes after the publication: if that throws, the status stays as it was.
        packetizer::HealthStatus::update_status(uid, packetizer::STATUS_OFF, broker);
        return;
    }
    // The lock is re-armed on every notice; the stored group is read in the same round
    // trip (only this loop writes it).
    commands.push_back(set_command(keys::switching(uid), "1", {.ex = epc.timeout}));
    commands.push_back({"SET", keys::pipes(uid), dump_line(ch.at("pipes"))});
    commands.push_back({"GET", keys::group(uid)});
    // One flag per command, in the same order. The true one belongs to the GET of the group, which
    // must stay last because replies.back() is read as the stored group.
    auto replies = send_together(broker, commands, {false, false, false, false, true});
    log::info("ch {} notice", uid);

    ch["in"] = inputs.get();
    std::vector<long long> groups = check_groups(ch);
    debug_text([&] { return "groups " + dump_line(json(groups)); });

    std::optional<long long> published_group = stored_group(replies.back());
    // The search relies on check_groups returning ascending groups. A stored group that is still
    // valid is kept, so a notice does not undo a switch: with groups 1, 2 and 3, a stored 2 stays,
    // while a stored 4 is replaced by 1.
    if (!published_group || !std::binary_search(groups.begin(), groups.end(), *published_group)) {
        published_group = find_group(ch, groups, published_group);
        broker.set(keys::group(uid), *published_group);
    }
    // find_streams also names the inputs in the channel's pipes. The pipes stored above were
    // written out before that, so only the published record carries the names.
    ch["in"] = find_streams(ch, published_group);
    debug_text([&] { return dump_line(ch); });
    epc.publish(ch);
}

void EventLoop::failover(json& ch, const std::string& ch_uid, bool is_pull_based,
                         EndpointClient& epc, qim::Broker& broker) {
    const std::string uid = text_or_json(ch.at("uid"));
    // Everything the decisions below need, in one round trip.
    auto state = send_together(broker,
                               {{"DEL", keys::health(ch_uid)},
                                {"GET", keys::switching_counter(uid)},
                                {"GET", keys::switching(uid)},
                                {"GET", keys::group(uid)}},
                               {false, false, false, true});
    const Reply& counter = state[1];
    const Reply& lock = state[2];
    const Reply& stored = state[3];

    // The health key has been deleted by now, even if this step or a later one stops the switch.
    if (ch.at("failover") == "disabled") return;
    // Comes before the lock, so an error below the sensitivity neither saturates the counter nor
    // arms the lock.
    if (!errors_reach_sensitivity(ch, uid, counter)) return;
    if (!take_switching_lock(uid, lock, is_pull_based, epc.timeout, broker)) return;
    switch_group(ch, uid, stored, is_pull_based, epc, broker);
}

bool EventLoop::errors_reach_sensitivity(const json& ch, const std::string& uid,
                                         const Reply& counter) {
    const json& sensitivity_field = ch.at("switchingSensibility");
    auto sensitivity = whole_of(sensitivity_field);
    if (!sensitivity)
        throw std::invalid_argument("channel " + uid +
                                    " has a switchingSensibility that is not a whole number: " +
                                    dump_line(sensitivity_field));
    if (*sensitivity == 1 || counter.is_nil()) return true;
    auto value = parse_whole(counter.text().value_or(std::string()));
    if (!value)
        throw std::invalid_argument("switching error counter of " + uid + " is not a whole number");
    // With a sensitivity of 3, a counter of 2 waits and 3 switches. The counter is only read here,
    // not raised.
    return *value >= *sensitivity;
}

bool EventLoop::take_switching_lock(const std::string& uid, const Reply& lock, bool is_pull_based,
                                    int lock_seconds, qim::Broker& broker) {
    const std::string counter_key = keys::switching_counter(uid);
    // publish_notice arms this key too, so for epc.timeout seconds after a live channel's notice
    // an error only saturates the counter. Once the key has run out, the next error finds 999,
    // enough for any sensitivity up to that value, and switches.
    if (!lock.is_nil()) {
        broker.set(counter_key, SWITCHING_COUNTER_SATURATED);
        if (!is_pull_based) log::info("ch {} group switching in progress", uid);
        return false;
    }
    // The loop does not delete the lock when the switch is done; it expires after lock_seconds,
    // which keeps two switches of a channel at least that far apart.
    send_together(broker, {{"SET", counter_key, std::to_string(SWITCHING_COUNTER_SATURATED)},
                           set_command(keys::switching(uid), "1", {.ex = lock_seconds})});
    return true;
}

void EventLoop::switch_group(json& ch, const std::string& uid, const Reply& stored,
                             bool is_pull_based, EndpointClient& epc, qim::Broker& broker) {
    const std::string group_key = keys::group(uid);
    std::string base = "/channels/" + http::encode_segment(text_or_json(ch.at("id")));
    // The lock is already taken: if this request fails, the group stays as it was and another
    // switch must wait until the lock runs out.
    ch["in"] = core_document(base + "/streams/in", json::value_t::array, "the inputs");
    if (!is_pull_based) log::info("ch {} group switching start", uid);
    std::vector<long long> groups = check_groups(ch);
    debug_text([&] { return "groups " + dump_line(json(groups)); });

    std::optional<long long> published_group = stored_group(stored);
    if (published_group) log::debug("group {} is unhealthy", *published_group);
    // The order of the inputs decides, not the nearest number: from group 1, inputs listed with
    // groups 3 and then 2 lead to 3. From the greatest group it wraps to the least.
    long long group = find_group(ch, groups, published_group);
    log::debug("next group is {}", group);

    // With 2 as the only valid group and 2 published, find_group wraps back to 2. Storing 0 lets
    // the next notice or switch choose 2 again, since it is greater than 0.
    if (published_group && group == *published_group) {
        // No other group to go to: the lock is re-armed and the channel left without inputs.
        send_together(broker, {set_command(keys::switching(uid), "1", {.ex = epc.timeout}),
                               {"SET", group_key, "0"}});
        log::debug("next group is unhealthy");
        ch["in"] = json::array();
    } else {
        // Stored before the publication: if that throws, the next switch starts from this group.
        broker.set(group_key, group);
        ch["in"] = find_streams(ch, group);
    }
    debug_text([&] { return dump_line(ch); });
    // While publications are deferred the client only holds this one; handle_waiting flushes it
    // straight after the event because error events are urgent.
    epc.publish(ch);
}

}  // namespace vanta::kel::maes
