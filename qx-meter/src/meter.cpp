// The meter's state and its three operations for the engine: open, usage changes, close.

#include "qx/meter/meter.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include "meter_core.hpp"
#include "open_request.hpp"
#include "qx/account/account.hpp"
#include "qx/log.hpp"
#include "qx/meter/meter_error.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::meter {

namespace asio = boost::asio;
using engine::UsageMode;

namespace {

// How many times an open is tried when its failures may pass.
constexpr std::uint32_t kOpenAttempts = 3;

MeterOptions checked(MeterOptions options) {
    if (!options.api) throw std::invalid_argument("a meter needs its account link");
    if (!options.executor) throw std::invalid_argument("a meter needs an executor");
    if (options.clock == nullptr) options.clock = &rt::steady_runtime_clock();
    return options;
}

AppError signed_out() { return AppError{std::string(kSignedOutCode), "signed out"}; }

// Names the open under way for as long as it runs.
class OpeningMark {
public:
    OpeningMark(Meter::Core& core, const std::string& meeting_ref) : core_(core) {
        std::lock_guard lock(core_.mutex);
        core_.opening = meeting_ref;
    }
    ~OpeningMark() {
        std::lock_guard lock(core_.mutex);
        core_.opening.reset();
    }
    OpeningMark(const OpeningMark&) = delete;
    OpeningMark& operator=(const OpeningMark&) = delete;

private:
    Meter::Core& core_;
};

}  // namespace

Meter::Core::Core(MeterOptions options)
    : api(std::move(options.api)),
      executor(std::move(options.executor)),
      clock(options.clock),
      plain_loopback_credentials(options.plain_loopback_credentials),
      wake(rt::Watch<std::uint64_t>::channel(0).first),
      live(rt::Watch<bool>::channel(false).first),
      beats(rt::Watch<std::uint64_t>::channel(0).first) {}

void Meter::Core::notify_wake() {
    wake.send_if_modified([](std::uint64_t& v) {
        ++v;
        return true;
    });
}

void Meter::Core::update_live() {
    live.send_if_changed(state.session.has_value() && !state.stopped && state.confirmed != UsageMode::None);
}

std::string session_path(std::string_view id, std::string_view suffix) {
    return fmt::format("{}/{}{}", kSessionsPath, id, suffix);
}

void stop_meter(Meter::Core& core, std::uint64_t generation, AppError error) {
    {
        std::lock_guard lock(core.mutex);
        MeterState& s = core.state;
        // A refusal of an earlier session, or a second refusal, changes nothing.
        if (s.generation == generation && s.session && !s.stopped) {
            s.stopped = true;
            core.live.send_if_changed(false);
            // The queue is unbounded; a closed one (the engine is gone) drops the notice.
            if (s.events) (void)s.events->try_send(std::move(error));
        }
    }
    core.notify_wake();
}

Meter::Meter(MeterOptions options)
    : core_(std::make_shared<Core>(checked(std::move(options)))), workers_(core_->executor) {}

Meter::~Meter() = default;

std::string Meter::debug() const {
    const MeterSnapshot now = snapshot();
    const std::string session = now.session_id ? fmt::format("Some(\"{}\")", *now.session_id) : "None";
    return fmt::format("Meter {{ api: {}, session: {}, live: {}, stopped: {} }}", core_->api->describe(), session,
                       now.live, now.stopped);
}

MeterSnapshot Meter::snapshot() const {
    MeterSnapshot out;
    {
        std::lock_guard lock(core_->mutex);
        const MeterState& s = core_->state;
        if (s.session) {
            out.session_id = s.session->id;
            out.every = s.session->every;
        }
        out.desired = s.desired;
        out.confirmed = s.confirmed;
        out.seq = s.seq;
        if (s.pending) out.pending_seq = s.pending->seq;
        out.next_heartbeat = s.next_heartbeat;
        out.failures = s.failures;
        out.stopped = s.stopped;
    }
    out.live = core_->live.borrow();
    out.beats = core_->beats.borrow();
    return out;
}

std::optional<std::string> Meter::issuing_session() const {
    if (!core_->live.borrow()) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    const MeterState& s = core_->state;
    if (!s.session || s.stopped) return std::nullopt;
    return s.session->id;
}

asio::awaitable<std::expected<void, AppError>> Meter::open(std::string meeting_ref, std::string app,
                                                          LanguagePair languages, UsageMode usage,
                                                          rt::MpscSender<AppError> notices) {
    const std::shared_ptr<Core> core = core_;
    // One open at a time; a close of this session waits for it.
    auto held = co_await core->ops.lock();
    const OpeningMark opening(*core, meeting_ref);

    // Without a sign-in nothing is sent.
    if (!core->api->is_signed_in()) co_return std::unexpected(signed_out());

    // No earlier session stays open. Its end goes on by itself: each end names its own
    // session, so this open need not wait for it.
    if (auto earlier = take_session(*core, std::nullopt)) {
        qx::rt::spawn_detached(core->executor, end_session(core, std::move(*earlier)));
    }
    std::string ref = meeting_ref;

    // The credential the session is opened with, and later ended with.
    std::optional<Secret> token = core->api->token();

    // One body for every attempt, so that the server can tell a repeat by its request id.
    const nlohmann::json body =
        open_body(new_request_id(*core->clock), std::move(meeting_ref), std::move(app), languages, usage);
    std::expected<nlohmann::json, account::ApiError> reply;
    for (std::uint32_t attempt = 1;; ++attempt) {
        std::string path(kSessionsPath);
        nlohmann::json attempt_body = body;
        reply = co_await core->api->post(std::move(path), std::move(attempt_body));
        if (reply) break;
        const MeterError error = classify_meter_error(reply.error());
        if (const auto* retry = std::get_if<MeterError::Retry>(&error.value)) {
            if (attempt == kOpenAttempts) co_return std::unexpected(retry->error);
            log::warn(kMeterTarget, "opening a session failed; retrying",
                      {{"error", log::Display{describe(error)}}, {"attempt", attempt}});
            co_await rt::sleep(*core->clock, foreground_retry_delay(attempt, retry->retry_after));
            continue;
        }
        if (const auto* refused = std::get_if<MeterError::Final>(&error.value)) {
            if (refused->error.code == kSignedOutCode) core->api->refresh_soon();
            co_return std::unexpected(refused->error);
        }
        co_return std::unexpected(AppError{std::string(kUnavailableCode), "heartbeat_required"});
    }

    // The reply names the session; one that does not fit is not retried.
    auto session = read_open_reply(*reply);
    if (!session) co_return std::unexpected(AppError{std::string(kUnavailableCode), "bad session: " + session.error()});
    session->token = std::move(token);

    // The session is open: the first heartbeat is due one interval from now.
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core->mutex);
        MeterState& s = core->state;
        const rt::Instant now = core->clock->now();
        s.next_heartbeat = now + session->every;
        session->meeting_ref = std::move(ref);
        s.session = std::move(*session);
        s.last_sent.reset();
        s.pending.reset();
        s.events.emplace(std::move(notices));
        s.seq = 0;
        s.failures = 0;
        s.stopped = false;
        s.desired = usage;
        s.confirmed = usage;
        generation = ++s.generation;
        core->update_live();
    }
    // The worker may start at once, so it is spawned outside the state lock; `ops` keeps
    // the session from ending before its handle is recorded.
    while (auto ended = workers_.try_join_next()) {  // workers of earlier sessions
        if (!*ended) break;
        if ((*ended)->failed()) {
            log::warn(kMeterTarget, "heartbeat worker failed", {{"error", log::Display{(*ended)->message()}}});
        }
    }
    rt::TaskHandle worker = workers_.spawn(meter_worker(core, generation));
    {
        std::lock_guard lock(core->mutex);
        core->state.task = std::move(worker);
    }
    core->api->refresh_soon();
    co_return std::expected<void, AppError>{};
}

asio::awaitable<std::expected<void, AppError>> Meter::set_desired(UsageMode usage) {
    const std::shared_ptr<Core> core = core_;
    bool changed = false;
    {
        std::lock_guard lock(core->mutex);
        MeterState& s = core->state;
        if (s.session && !s.stopped && usage != s.desired) {
            s.desired = usage;
            // At once, but never sooner than 5 s after the previous heartbeat.
            const rt::Instant now = core->clock->now();
            s.next_heartbeat = s.last_sent ? std::max(now, *s.last_sent + kUsageChangeSpacing) : now;
            changed = true;
        }
    }
    if (changed) core->notify_wake();
    co_return std::expected<void, AppError>{};
}

asio::awaitable<void> Meter::close(std::string meeting_ref) {
    const std::shared_ptr<Core> core = core_;
    // Only while this session's own open is under way is there anything to wait for.
    bool own_open = false;
    {
        std::lock_guard lock(core->mutex);
        own_open = core->opening == meeting_ref;
    }
    std::optional<rt::AsyncMutex::Guard> held;
    if (own_open) held.emplace(co_await core->ops.lock());
    std::optional<EndingSession> taken = take_session(*core, meeting_ref);
    held.reset();
    if (taken) co_await end_session(core, std::move(*taken));
}

std::shared_ptr<Meter> meter_for_account(const account::Account& account) {
    return std::make_shared<Meter>(
        MeterOptions{.api = account_meter_api(account), .executor = account.executor(), .clock = &account.clock()});
}

}  // namespace qx::meter
