/*
 * Opens a Qwen realtime session over an AOQ link and hands it to a background task. Credentials
 * come first, either from the managed account or from the endpoint for the API key; they are used
 * to connect a link, whose events feed a queue read by the handshake and later by the session.
 * Upstream audio starts only once the service has confirmed the session description. The link, its
 * event queue and the inner ends of three new queues then move into the detached session task,
 * while the caller gets the outer ends. A failure before that point is returned as a ProviderError
 * and no task is started.
 */
#include "qx/providers/qwen/qwen_aoq_open.hpp"

#include <span>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/providers/aoq_connector.hpp"
#include "qx/providers/managed_credentials.hpp"
#include "qx/providers/qwen/qwen_aoq_session.hpp"
#include "qx/providers/qwen/qwen_normalizer.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::providers::qwen {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;

namespace {

constexpr std::string_view kTarget = "qx_providers::qwen";

// The description as the data channel takes it: audio travels on the media track, so
// the audio input keeps its turn detection but not its format.
QwenSessionDescription description_without_audio_format(QwenSessionDescription description) {
    // The description is taken by value, so the caller's copy keeps its format.
    if (description.audio) description.audio->format.reset();
    return description;
}

// Sends the session description on the data channel.
std::expected<void, ProviderError> send_update(AoqLink& link, const QwenSessionDescription& description) {
    auto text = encode_client_event(ClientEvent{ClientEvent::SessionUpdate{description}});
    if (!text) return std::unexpected(ProviderError{Kind::Protocol, fmt::format("encode client event: {}", text.error())});
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    return link.send_data(std::span<const std::uint8_t>(bytes, text->size()));
}

// Waits for "session.updated" (sending the description once "session.created" came);
// the session id it reports, when it reports one.
asio::awaitable<std::expected<std::optional<std::string>, ProviderError>> handshake(
    AoqLink& link, rt::MpscReceiver<AoqEvent>& events, const QwenSessionDescription& description,
    rt::RuntimeClock& clock) {
    // Fixed once for the whole handshake: skipped events loop back without extending it.
    const rt::Instant deadline = clock.now() + kAoqHandshakeLimit;
    bool update_sent = false;
    for (;;) {
        // The order matters: with the event queue listed first, an event already waiting is
        // handled even if the deadline has passed too.
        auto r = co_await rt::select(rt::biased, rt::on_recv(events), rt::on_deadline(clock, deadline));
        if (r.index() == 1) {
            co_return std::unexpected(ProviderError{Kind::Network, "qwen aoq: timed out waiting for session.updated"});
        }
        auto& event = std::get<0>(r);
        if (!event) co_return std::unexpected(ProviderError{Kind::Network, "qwen aoq: link closed during handshake"});
        const auto* data = std::get_if<AoqEvent::Data>(&event->value);
        // With `false`, only a disconnect or an audio device code (120 to 127) ends the handshake:
        // code 121 returns Unsupported, while code 130 yields no error and the wait goes on.
        if (data == nullptr) {
            // Other SDK errors and warnings do not stop a connection that may still come up.
            if (auto error = aoq_event_error(*event, false)) co_return std::unexpected(std::move(*error));
            continue;
        }
        auto server_event = read_aoq_data(data->bytes);
        // Text that is not well formed or does not parse is skipped, not treated as a failed
        // handshake.
        if (!server_event) continue;
        if (std::holds_alternative<ServerEvent::SessionCreated>(server_event->value)) {
            // A repeated "session.created" must not send the description a second time.
            if (update_sent) continue;
            update_sent = true;
            if (auto sent = send_update(link, description); !sent) co_return std::unexpected(sent.error());
        } else if (auto* updated = std::get_if<ServerEvent::SessionUpdated>(&server_event->value)) {
            // The id may be absent and this still counts as success; callers must tell an empty
            // optional from an error.
            co_return updated->session.id;
        } else if (auto* error = std::get_if<ServerEvent::Error>(&server_event->value)) {
            co_return std::unexpected(classify_qwen_error(error->error));
        }
    }
}

}  // namespace

// `config` is held by reference and read again after the last await, so it must outlive the whole
// coroutine. The shared `provider` keeps `net` valid across the same suspensions.
asio::awaitable<std::expected<ProviderSession, ProviderError>> fetch_aoq_credentials(
    std::shared_ptr<const QwenProvider> provider, const ProviderSessionConfig& config,
    QwenSessionDescription description, std::vector<std::string> warnings, AoqCredentialsOptions options) {
    // The session task keeps using this clock by reference after this function returns, so a clock
    // given in the options must outlive the session.
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    const NetConfig& net = provider->net();
    const bool managed = provider->credentials().contains("managed");

    // Preconditions: a connector and a source of credentials.
    const bool have_source = managed ? net.managed != nullptr : provider->endpoint().aoq_credentials.has_value();
    // Passing this check is what makes the later dereferences of `net.managed` and
    // `aoq_credentials` valid.
    if (!net.aoq || !have_source) {
        co_return std::unexpected(
            ProviderError{Kind::Unsupported, "qwen aoq needs the platform AOQ client and a workspaceId"});
    }

    // Credentials: the account's, or the credential endpoint's for the API key.
    std::expected<AoqConnectRequest, ProviderError> request = std::unexpected(ProviderError{});
    if (managed) {
        auto fetch = provider->managed_reuse().aoq(*net.managed, config.channel, clock, config.fresh_credentials);
        request = co_await std::move(fetch);
    } else {
        auto key = provider->credentials().get("apiKey");
        if (!key) co_return std::unexpected(ProviderError{Kind::NotConfigured, "apiKey"});
        std::string url = *provider->endpoint().aoq_credentials;
        Secret api_key{std::string(*key)};
        std::optional<std::string> proxy = net.https_proxy;
        AoqCredentialsOptions request_options{.clock = &clock, .tls = options.tls};
        auto fetch = request_aoq_credentials(std::move(url), std::move(api_key), std::move(proxy),
                                             std::move(request_options));
        request = co_await std::move(fetch);
    }
    if (!request) co_return std::unexpected(request.error());
    // A relay whose certificate cannot be checked is not used.
    if (request->cert_fingerprint.empty()) {
        co_return std::unexpected(
            ProviderError{Kind::Protocol, "qwen aoq credentials have no relay certificate fingerprint"});
    }

    // Connect; the SDK comes up in the background and reports on the event queue.
    auto [link_tx, link_rx] = rt::Mpsc<AoqEvent>::unbounded();
    // The receiver stays here and later moves to the session, so events that arrive between the
    // handshake and the task's start wait in the queue.
    auto link = net.aoq->connect(*request, std::move(link_tx));
    if (!link) co_return std::unexpected(link.error());

    // Handshake within 10 s, then the upstream audio.
    const QwenSessionDescription update = description_without_audio_format(std::move(description));
    auto session_id = co_await handshake(**link, link_rx, update, clock);
    std::expected<void, ProviderError> started;
    // `started` begins as success, so after a failed handshake only `session_id` holds an error.
    if (session_id) started = (*link)->start_audio();
    if (!session_id || !started) {
        // The error is taken out before the link is released; release_aoq_link destroys the link
        // on the blocking pool and waits for that.
        ProviderError error = session_id ? started.error() : session_id.error();
        co_await release_aoq_link(std::move(*link));
        co_return std::unexpected(std::move(error));
    }

    // Open: announce the session, then start its task.
    if (*session_id) {
        log::info(kTarget, "session opened", {{"provider", "qwen"}, {"transport", "aoq"}, {"session", **session_id}});
    } else {
        log::info(kTarget, "session opened", {{"provider", "qwen"}, {"transport", "aoq"}});
    }
    auto [audio_tx, audio_rx] = audio_queue();
    auto [events_tx, events_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    (void)events_tx.try_send(ProviderEvent::Opened{session_id->value_or(std::string())});
    // Queued before the sender moves into the task, so Opened and then the warnings come ahead of
    // what the session itself emits.
    for (auto& warning : warnings) (void)events_tx.try_send(ProviderEvent::Warning{std::move(warning)});

    AoqSessionInputs inputs{
        .link = std::move(*link),
        .link_events = std::move(link_rx),
        .audio = std::move(audio_rx),
        .control = std::move(control_rx),
        .events = std::move(events_tx),
        .normalizer = QwenNormalizer(config.target),
    };
    qx::rt::spawn_detached(co_await asio::this_coro::executor, run_aoq_session(std::move(inputs), clock));
    // Dropping the control sender ends the session just as an End does, whereas dropping the audio
    // sender only stops the feed.
    co_return ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)};
}

}  // namespace qx::providers::qwen
