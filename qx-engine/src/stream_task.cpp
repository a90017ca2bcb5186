#include "qx/engine/stream_task.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/engine/provider_session_run.hpp"
#include "qx/engine/run_outcome.hpp"
#include "qx/log.hpp"
#include "qx/providers/qwen/managed_reuse.hpp"
#include "qx/rt/interval.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/selector.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/rt/unless_cancelled.hpp"

namespace qx::engine {

namespace {

namespace asio = boost::asio;
using providers::ProviderError;
using providers::ProviderSession;

constexpr std::string_view kTarget = "qx_engine::stream";

// The stream takes a connect a minute or more after the fresh credentials' for one that
// fetched others: the account's credentials are reused for no longer.
static_assert(providers::qwen::kManagedReuse <= kFreshCredentialSpan);

using ConnectResult = std::expected<std::expected<ProviderSession, ProviderError>, rt::TimedOut>;

class Stream {
public:
    explicit Stream(StreamContext ctx) : ctx_(std::move(ctx)) {}

    asio::awaitable<void> run() {
        for (;;) {
            // Attempt: the providers are used up, or the session is over.
            if (index_ >= ctx_.providers.size() || ctx_.cancel.is_cancelled()) co_return;
            const StreamMode mode = ctx_.mode.borrow_and_update();
            if (!mode.active) {
                report(ProviderPhase::Off, std::nullopt);
                if (!co_await idle()) co_return;
                continue;
            }
            if (!co_await attempt(mode)) co_return;
        }
    }

private:
    // One connect and, when it opens, one run. False when the task must end.
    // (Class-type arguments reach coroutines from named locals: g++ 12 can destroy a
    // temporary made in a co_await expression twice.)
    asio::awaitable<bool> attempt(StreamMode mode) {
        const auto& provider = ctx_.providers[index_];
        const ProviderKind kind = provider->kind();
        report(never_opened_ ? ProviderPhase::Connecting : ProviderPhase::Reconnecting, kind);

        providers::ProviderSessionConfig config;
        config.glossary = ctx_.glossary.borrow();  // the version delivered stays as it was
        config.context = ctx_.context_text;
        config.voice = mode.clone_voice ? providers::VoiceChoice{providers::VoiceChoice::Cloned{}}
                                        : providers::VoiceChoice{providers::VoiceChoice::Default{}};
        config.channel = ctx_.channel;
        config.speech_wanted = mode.speech;
        config.target = ctx_.target;
        config.source = ctx_.source;
        // Once, after a refusal: the account's credentials are otherwise reused.
        config.fresh_credentials = std::exchange(fresh_credentials_wanted_, false);
        const bool fresh = config.fresh_credentials;
        // Credentials fetched a minute or more before a connect are not reused: from that
        // connect on, the stream holds another fetch than the fresh one.
        if (!fresh && fresh_fetched_by_ && ctx_.clock->now() - *fresh_fetched_by_ >= kFreshCredentialSpan) {
            fresh_fetched_by_.reset();
        }

        // Connect, bounded by 12 s, unless the session is cancelled first.
        auto connected = co_await connect(*provider, std::move(config));
        if (!connected) co_return false;  // cancelled
        if (fresh) fresh_fetched_by_ = ctx_.clock->now();  // the fresh fetch is over by now
        if (!*connected) {
            ProviderError timed_out{ProviderError::Kind::Network, "open timed out"};
            co_return co_await reconnect_policy(std::move(timed_out));
        }
        if (!**connected) {
            ProviderError refused = std::move((**connected).error());
            co_return co_await reconnect_policy(std::move(refused));
        }
        ProviderSession session = std::move(***connected);

        // Opened.
        never_opened_ = false;
        retries_ = 0;
        const ProviderKind opened_kind = provider->kind();
        report(ProviderPhase::Streaming, opened_kind);
        log::info(kTarget, "stream open",
                  {{"stream", channel_word(ctx_.channel)},
                   {"provider", provider_kind_word(opened_kind)},
                   {"clone_voice", mode.clone_voice}});
        const rt::Instant opened_at = ctx_.clock->now();
        auto caps = provider->capabilities();
        if (!mode.speech) caps.translated_speech = false;
        ++generation_;
        RunOutcome outcome = co_await run_provider_session(std::move(session), caps, generation_, mode, ctx_);

        if (outcome.is<RunOutcome::Cancelled>()) co_return false;
        if (outcome.is<RunOutcome::ModeChanged>()) {
            log::info(kTarget, "stream mode changed, reopening", {{"stream", channel_word(ctx_.channel)}});
            co_return true;
        }
        if (auto* failed = std::get_if<RunOutcome::Failed>(&outcome.value)) {
            ProviderError error = std::move(failed->error);
            co_return co_await reconnect_policy(std::move(error));
        }
        auto& ended = std::get<RunOutcome::Ended>(outcome.value);
        ctx_.meter->reconnects.fetch_add(1, std::memory_order_relaxed);
        const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(ctx_.clock->now() - opened_at);
        if (lasted >= kShortSession) {
            if (ended.error) {
                log::warn(kTarget, "stream ended, reconnecting",
                          {{"stream", channel_word(ctx_.channel)},
                           {"provider", provider_kind_word(opened_kind)},
                           {"code", ended.error->code()},
                           {"error", log::Display{ended.error->display()}}});
            }
            co_return true;  // reopen at once, same provider, retry count unchanged
        }
        ProviderError error = ended.error ? std::move(*ended.error)
                                          : ProviderError{ProviderError::Kind::Network, "session closed immediately"};
        co_return co_await reconnect_policy(std::move(error));
    }

    // The provider's connect bounded by kConnectLimit, raced against the cancellation;
    // nullopt when cancelled (the unfinished connect is dropped).
    asio::awaitable<std::optional<ConnectResult>> connect(const providers::Provider& provider,
                                                          providers::ProviderSessionConfig config) {
        auto bounded = rt::timeout(*ctx_.clock, kConnectLimit, provider.connect(std::move(config)));
        co_return co_await rt::unless_cancelled(ctx_.cancel, std::move(bounded));
    }

    // Decides what follows an error of the current provider. False when the task must end.
    asio::awaitable<bool> reconnect_policy(ProviderError e) {
        const ProviderKind kind = ctx_.providers[index_]->kind();
        log::warn(kTarget, "provider failed",
                  {{"stream", channel_word(ctx_.channel)},
                   {"provider", provider_kind_word(kind)},
                   {"code", e.code()},
                   {"error", log::Display{e.display()}}});
        // A credential the account issued that the provider refuses may have gone stale
        // (it outlived its lifetime, or the account server replaced it): the next connect
        // asks for a fresh one, at once. Once per refusal: a refusal that follows a fresh
        // credential within a minute, or one of the fresh credential itself without the
        // service having sent text since, however late, is the second one, whether or not
        // a session opened in between (a service may take the credential at the handshake
        // and refuse it once audio flows), and the provider has failed. A credential
        // fetched later (a quiet stream's routine fetch) that is refused gets a fresh one
        // again; the account's limit of two fetches a minute bounds a service that loops.
        if (e.kind == ProviderError::Kind::Auth && ctx_.providers[index_]->managed_credentials()) {
            const rt::Instant now = ctx_.clock->now();
            const std::uint64_t texts = ctx_.meter->texts.load(std::memory_order_relaxed);
            const bool fresh_refused = fresh_fetched_by_.has_value();
            const bool second =
                fresh_credentials_at_ && (now - *fresh_credentials_at_ < kFreshCredentialSpan ||
                                          (fresh_refused && texts == texts_at_fresh_credentials_));
            if (!second) {
                fresh_credentials_at_ = now;
                texts_at_fresh_credentials_ = texts;
                fresh_credentials_wanted_ = true;
                if (!never_opened_) report(ProviderPhase::Reconnecting, kind);
                co_return true;
            }
        }
        // A server that named a wait longer than kLongestRetryAfter gets no retry.
        const bool waitable = !e.retry_after || *e.retry_after <= kLongestRetryAfter;
        if (is_reconnect_class(e) && waitable && retries_ + 1 < kAttemptsPerProvider) {
            ++retries_;
            // A stream that was open is not streaming during the pause.
            if (!never_opened_) report(ProviderPhase::Reconnecting, kind);
            rt::Duration pause = std::chrono::milliseconds(500) * (1U << retries_);  // 1000 ms, then 2000 ms
            if (e.retry_after) pause = std::max(pause, std::chrono::duration_cast<rt::Duration>(*e.retry_after));
            auto r = co_await rt::select(rt::fair, rt::on_cancel(ctx_.cancel), rt::on_sleep(*ctx_.clock, pause));
            co_return r.index() != 0;
        }
        retries_ = 0;
        if (index_ + 1 >= ctx_.providers.size()) {
            report(ProviderPhase::Failed, kind, AppError{std::string(e.code()), e.display()});
            index_ = ctx_.providers.size();
            co_return false;
        }
        ++index_;
        co_return true;
    }

    // Keeps no session while the mode is not active; true when it became active.
    asio::awaitable<bool> idle() {
        rt::Interval tick(*ctx_.clock, kIdleTick, rt::MissedTick::skip);
        // The waits stay armed from one tick to the next.
        rt::Selector select(rt::fair, rt::on_cancel(ctx_.cancel), rt::on_changed(ctx_.mode), rt::on_tick(tick));
        for (;;) {
            auto r = co_await select();
            switch (r.index()) {
                case 0:
                    co_return false;
                case 1:
                    if (!std::get<1>(r)) {
                        // The mode's sender is gone: the session is ending.
                        co_await ctx_.cancel.cancelled();
                        co_return false;
                    }
                    if (ctx_.mode.borrow_and_update().active) {
                        never_opened_ = true;  // the next report reads "connecting"
                        retries_ = 0;          // failures before the pause count no more
                        co_return true;
                    }
                    break;
                default:
                    ctx_.capture.consume(ctx_.capture.queued());
                    ctx_.meter->input_level_db.store(-100.0F, std::memory_order_relaxed);
                    ctx_.meter->voice_active.store(false, std::memory_order_relaxed);
                    break;
            }
        }
    }

    void report(ProviderPhase phase, std::optional<ProviderKind> kind, std::optional<AppError> error = std::nullopt) {
        const bool managed = index_ < ctx_.providers.size() && ctx_.providers[index_]->managed_credentials();
        (void)ctx_.status.try_send(ProviderStatus{ctx_.channel, phase, kind, std::move(error), managed});
    }

    StreamContext ctx_;
    std::size_t index_ = 0;
    std::uint32_t retries_ = 0;
    // When a refused account credential was last asked for anew; kept for the whole
    // stream, so that neither an open nor a pause nor a fallback starts a loop again.
    std::optional<rt::Instant> fresh_credentials_at_;
    std::uint64_t texts_at_fresh_credentials_ = 0;  // the meter's count of texts then
    // When the connect that asked for them returned, while the stream's credentials are
    // still those fresh ones (no connect since has fetched others).
    std::optional<rt::Instant> fresh_fetched_by_;
    bool fresh_credentials_wanted_ = false;  // the next connect asks for fresh ones
    bool never_opened_ = true;
    std::uint64_t generation_ = 0;
};

}  // namespace

asio::awaitable<void> stream_task(StreamContext ctx) {
    Stream stream(std::move(ctx));
    co_await stream.run();
}

}  // namespace qx::engine
