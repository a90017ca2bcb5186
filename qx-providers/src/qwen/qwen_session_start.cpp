/*
 * Opens a Qwen session and hands it to a background task. start_qwen_session checks the request,
 * tries the AOQ transport if it is chosen, and otherwise gets a URL and token, connects a
 * WebSocket and runs the handshake. Each step returns its error at once, so a session reaches the
 * caller only after the server has confirmed its settings. The caller then holds one end of three
 * queues and the task holds the other. The provider's TransportState carries the AOQ preference
 * and failure flags from one start to the next.
 */
#include "qx/providers/qwen/qwen_session_start.hpp"

#include <atomic>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/random.hpp"
#include "qx/providers/managed_credentials.hpp"
#include "qx/providers/qwen/endpoint.hpp"
#include "qx/providers/qwen/ogg_opus_encoder.hpp"
#include "qx/providers/qwen/qwen_aoq_open.hpp"
#include "qx/providers/qwen/qwen_normalizer.hpp"
#include "qx/providers/qwen/qwen_provider.hpp"
#include "qx/providers/qwen/qwen_session_task.hpp"
#include "qx/providers/qwen/server_event.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/secret.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::providers::qwen {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ProviderError::Kind;

namespace {

constexpr std::string_view kTarget = "qx_providers::qwen";
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kHandshakeLimit{10};

// The blank case returns early because the length below needs a real start. For "  a b " the first
// kept index is 2 and the last 4, so 3 characters remain. The result is a view into the argument.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view code_of(Language lang) { return language_code(lang).value_or("auto"); }

// The Ogg stream serial of a new session: a fast generator seeded once per process
// from the system's random source; the value needs no secrecy.
std::uint32_t next_ogg_serial() {
    static std::atomic<std::uint64_t> state{random_u64()};
    // fetch_add returns the value before the addition, so the step is added again to get the state
    // this call claimed. The atomic addition gives concurrent calls different states, and relaxed
    // order is enough because no other data depends on it.
    std::uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

// The transport this start uses.
enum class Path { websocket, aoq };

// The id stays empty when neither handshake event carried one; the session opens all the same.
struct Handshake {
    std::optional<std::string> session_id;
};

// Waits for the server event `name` before `deadline`; keeps the session id it carries.
asio::awaitable<std::expected<void, ProviderError>> wait_for_event(net::WsReader& reader, std::string_view name,
                                                                   rt::RuntimeClock& clock, rt::Instant deadline,
                                                                   std::optional<std::string>& session_id) {
    // The deadline is a point in time, so messages skipped by this loop do not extend the wait.
    for (;;) {
        auto r = co_await rt::select(rt::biased, rt::on_recv(reader.queue()), rt::on_deadline(clock, deadline));
        // The index follows the argument order of select: 0 is the reader's queue, 1 the deadline.
        if (r.index() == 1) {
            co_return std::unexpected(ProviderError{Kind::Network, fmt::format("timed out waiting for {}", name)});
        }
        auto& item = std::get<0>(r);
        // The order of these checks matters: a queue that ended has no item to look into, and an
        // item that holds an error has no message. Each test guards the dereference after it.
        if (net::ended_without_close(item)) {
            co_return std::unexpected(ProviderError{Kind::Network, fmt::format("connection closed before {}", name)});
        }
        if (!*item) co_return std::unexpected(ProviderError{Kind::Network, item->error().text()});
        const net::WsMessage& m = **item;
        if (m.kind == net::WsMessage::Kind::close) {
            const std::string detail = m.close ? fmt::format("{} {}", m.close->code, m.close->reason) : std::string();
            co_return std::unexpected(
                ProviderError{Kind::Network, fmt::format("connection closed while waiting for {}: {}", name, detail)});
        }
        if (m.kind != net::WsMessage::Kind::text) continue;  // binary, ping, pong
        auto event = parse_server_event(m.data);
        // A text message that cannot be parsed fails the handshake; it is not skipped like an
        // unrelated event.
        if (!event) co_return std::unexpected(event.error());
        if (auto* e = std::get_if<ServerEvent::Error>(&event->value)) {
            // An error event ends the wait whichever event was awaited, and gets the same
            // classification as an error in a running session.
            co_return std::unexpected(classify_qwen_error(e->error));
        }
        const SessionInfo* info = nullptr;
        // Only "session.created" is compared; any other name waits for SessionUpdated.
        if (name == "session.created") {
            if (auto* c = std::get_if<ServerEvent::SessionCreated>(&event->value)) info = &c->session;
        } else if (auto* u = std::get_if<ServerEvent::SessionUpdated>(&event->value)) {
            info = &u->session;
        }
        if (info == nullptr) continue;  // any other event
        // Written only when the event has an id, so the caller's value is never cleared.
        if (info->id) session_id = info->id;
        co_return std::expected<void, ProviderError>{};
    }
}

// The order is fixed: session.created must arrive, then session.update is sent, then
// session.updated confirms it. All three steps share one deadline: if the first takes 4 of 10
// seconds, 6 remain for the other two.
asio::awaitable<std::expected<Handshake, ProviderError>> handshake(net::WsConnection& conn,
                                                                   const QwenSessionDescription& description,
                                                                   rt::RuntimeClock& clock, rt::Instant deadline) {
    Handshake hs;
    if (auto r = co_await wait_for_event(conn.reader(), "session.created", clock, deadline, hs.session_id); !r) {
        co_return std::unexpected(r.error());
    }
    auto text = encode_client_event(ClientEvent::SessionUpdate{description});
    if (!text) co_return std::unexpected(ProviderError{Kind::Protocol, fmt::format("encode session.update: {}", text.error())});
    auto send = conn.writer().send_text(std::move(*text));
    auto sent = co_await rt::timeout_at(clock, deadline, std::move(send));
    // Two layers of result: the outer one is empty when time ran out, the inner one tells whether
    // the send worked.
    if (!sent) {
        co_return std::unexpected(ProviderError{Kind::Network, "timed out waiting for session.updated"});
    }
    if (!*sent) {
        co_return std::unexpected(
            ProviderError{Kind::Network, fmt::format("send session.update: {}", sent->error().text())});
    }
    std::optional<std::string> updated_id;
    if (auto r = co_await wait_for_event(conn.reader(), "session.updated", clock, deadline, updated_id); !r) {
        co_return std::unexpected(r.error());
    }
    // The id of session.updated takes precedence; without one, the id of session.created stays.
    if (updated_id) hs.session_id = std::move(updated_id);
    co_return hs;
}

}  // namespace

// Makes the phrase table from the user's pairs. Sources are trimmed and blank ones skipped, and a
// missing or blank target maps the phrase to itself. If the limit were 2, the sources a, b, c, a
// would keep a and b, give a its last value and count 1 dropped.
GlossaryCorpus glossary_corpus(const std::vector<GlossaryPair>& glossary) {
    GlossaryCorpus corpus;
    for (const auto& pair : glossary) {
        const std::string_view source = trim(pair.source);
        if (source.empty()) continue;
        std::string_view value = source;
        if (pair.target) {
            if (auto t = trim(*pair.target); !t.empty()) value = t;
        }
        // Looked up before the size check, so that a repeated source still updates its entry when
        // the table is full.
        auto it = corpus.phrases.find(std::string(source));
        if (it != corpus.phrases.end()) {
            it->second = std::string(value);  // the last pair for a source wins
        } else if (corpus.phrases.size() < kMaxCorpusEntries) {
            corpus.phrases.emplace(std::string(source), std::string(value));
        } else {
            ++corpus.dropped;
        }
    }
    return corpus;
}

// Works on the config alone, without any network use, so a request that cannot be served fails
// before credentials are fetched or a socket is opened.
std::expected<PreparedQwenSession, ProviderError> prepare_qwen_session(const ProviderSessionConfig& config) {
    // Languages: the provider's rule (any target of its tables; a source that is auto
    // or another language of the tables).
    const bool pair_ok = is_qwen_language(config.target) &&
                         (config.source == Language::Auto ||
                          (config.source != config.target && is_qwen_language(config.source)));
    if (!pair_ok) {
        const std::string source =
            config.source == Language::Auto ? std::string("None") : fmt::format("Some(\"{}\")", code_of(config.source));
        return std::unexpected(ProviderError{
            Kind::Unsupported, fmt::format("qwen cannot translate {} into {}", source, code_of(config.target))});
    }
    // A text-only target is an error only when speech is wanted; the same target passes without
    // speech.
    if (config.speech_wanted && !is_qwen_speech_target(config.target)) {
        return std::unexpected(ProviderError{
            Kind::Unsupported,
            fmt::format("qwen has no speech output for {}; request text only", code_of(config.target))});
    }

    PreparedQwenSession prepared;
    auto& d = prepared.description;
    d.output_modalities = config.speech_wanted ? std::vector<std::string>{"text", "audio"}
                                               : std::vector<std::string>{"text"};
    d.audio = QwenSessionDescription::AudioInput{
        QwenSessionDescription::Format{"opus", 16000},
        QwenSessionDescription::TurnDetection{config.channel == Channel::Me ? "server_vad" : "speaker_detection",
                                              0.5f},
    };
    // Without speech a configured voice is ignored. A choice that is neither Preset nor Cloned
    // leaves the voice fields as they are.
    if (config.speech_wanted) {
        if (auto* named = std::get_if<VoiceChoice::Preset>(&config.voice.value)) {
            d.voice = named->name;
        } else if (std::holds_alternative<VoiceChoice::Cloned>(config.voice.value)) {
            d.voice = "default";
            d.enable_voice_clone = true;
            d.voice_clone_options =
                QwenSessionDescription::VoiceCloneOptions{config.channel == Channel::Me ? "once" : "always"};
        }
    }

    GlossaryCorpus corpus = glossary_corpus(config.glossary);
    // A truncated glossary does not fail the session; the warning reaches the caller as an event
    // after Opened.
    if (corpus.dropped > 0) {
        prepared.warnings.push_back(fmt::format("qwen: glossary truncated to {} hot words ({} dropped)",
                                                kMaxCorpusEntries, corpus.dropped));
    }

    if (config.context) {
        log::debug(kTarget, "session context is not supported; ignored", {{"provider", "qwen"}});
    }
    // The source language was checked above but is not put into the description; only the target
    // is.
    if (config.source != Language::Auto) {
        log::debug(kTarget, "qwen3.8 always auto-detects the source language", {{"provider", "qwen"}});
    }

    QwenSessionDescription::Translation translation;
    translation.language = std::string(code_of(config.target));
    // An empty table is left out of the description entirely.
    if (!corpus.phrases.empty()) translation.corpus = std::move(corpus.phrases);
    d.translation = std::move(translation);
    return prepared;
}

// Keeps a URL that already names a model and appends kDefaultModel otherwise: the query "x=1"
// becomes "x=1&model=" plus the default. parse_uri needs a scheme, so a bare host or path is
// reported as invalid.
std::expected<std::string, ProviderError> with_model_parameter(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(ProviderError{Kind::Unsupported, "qwen endpoint is not a valid URL"});
    for (const auto& param : parsed->params()) {
        if (param.key == "model") return std::string(url);
    }
    // The parse result is only a view of the input, so a url that owns its text is made before the
    // query is changed.
    boost::urls::url u(*parsed);
    u.params().append({"model", kDefaultModel});
    return std::string(u.buffer());
}

// The kind of error follows the HTTP status: 401 and 403 are Auth, 429 is RateLimited, other codes
// below 500 are Protocol, and the rest are Network. So 404 gives Protocol and 503 gives Network.
ProviderError connect_failure_error(const net::ConnectFailure& failure) {
    using F = net::ConnectFailure::Kind;
    switch (failure.kind) {
        case F::Rejected: {
            const std::string body(trim(failure.body));
            if (failure.status == 401 || failure.status == 403) {
                return ProviderError{Kind::Auth, fmt::format("qwen rejected the API key: {}", body)};
            }
            if (failure.status == 429) return ProviderError{Kind::RateLimited, body};
            return ProviderError{failure.status < 500 ? Kind::Protocol : Kind::Network,
                                 fmt::format("qwen http {}: {}", failure.status, body)};
        }
        case F::Network:
            return ProviderError{Kind::Network, failure.message};
        case F::Setting:
            return ProviderError{Kind::Unsupported, failure.message};
    }
    // Reached only with a value outside the listed kinds, as each case above returns.
    return ProviderError{Kind::Network, failure.message};
}

asio::awaitable<std::expected<ProviderSession, ProviderError>> start_qwen_session(
    std::shared_ptr<const QwenProvider> provider, ProviderSessionConfig config, QwenStartOptions options) {
    // options.clock is a plain pointer, so the caller must keep that clock alive while this start
    // runs.
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    const bool managed = provider->credentials().contains("managed");
    // `net` and `state` refer into the provider. They stay valid across the awaits because the
    // coroutine holds its own shared_ptr to it.
    const NetConfig& net = provider->net();
    TransportState& state = *provider->state();

    // Languages, speech and the session description.
    auto prepared = prepare_qwen_session(config);
    if (!prepared) co_return std::unexpected(prepared.error());

    // Transport: the SDK transport when chosen, or when the WebSocket asked for it and it
    // has not failed yet; an automatic attempt that fails (for any reason but the key)
    // is recorded and the session goes on over the WebSocket.
    Path path = Path::websocket;
    switch (provider->transport()) {
        case QwenTransport::WebSocket: break;
        case QwenTransport::Aoq: path = Path::aoq; break;
        case QwenTransport::Auto:
            if (state.prefer_aoq.load(std::memory_order_relaxed) && !state.aoq_failed.load(std::memory_order_relaxed)) {
                path = Path::aoq;
            }
            break;
    }
    if (path == Path::aoq) {
        // The TLS setting is copied here, not moved, because the WebSocket below needs it if this
        // attempt fails. The description and the warnings are passed without a move for the same
        // reason.
        AoqCredentialsOptions aoq_options{.clock = &clock, .tls = options.tls};
        auto open_aoq = fetch_aoq_credentials(provider, config, prepared->description, prepared->warnings,
                                              std::move(aoq_options));
        auto opened = co_await std::move(open_aoq);
        if (opened) co_return std::move(*opened);
        // A rejected key is returned at once, also in Auto mode. With Aoq chosen explicitly, no
        // failure leads to the WebSocket.
        if (opened.error().kind == Kind::Auth || provider->transport() == QwenTransport::Aoq) {
            co_return std::unexpected(opened.error());
        }
        log::warn(kTarget, "aoq unavailable, staying on websocket",
                  {{"provider", "qwen"}, {"error", log::Display{opened.error().display()}}});
        // The flag lives in the provider's shared state, so later Auto starts skip the attempt
        // too, and the handover further down is switched off for this session.
        state.aoq_failed.store(true, std::memory_order_relaxed);
    }

    // Encoder.
    auto encoder = OggOpusEncoder::create(next_ogg_serial());
    if (!encoder) co_return std::unexpected(ProviderError{Kind::Protocol, encoder.error().message});

    // Credentials and URL.
    std::string url;
    Secret token;
    // With managed credentials both the URL and the token come from the account source. Otherwise
    // the endpoint's URL gets its model parameter and the user's own key is the token.
    if (managed) {
        if (!net.managed) {
            co_return std::unexpected(ProviderError{Kind::NotConfigured, "sign in to translate (no account credentials)"});
        }
        auto fetch = provider->managed_reuse().ws(*net.managed, config.channel, clock, config.fresh_credentials);
        auto creds = co_await std::move(fetch);
        if (!creds) co_return std::unexpected(creds.error());
        url = std::move(creds->url);  // checked by the credential source
        token = std::move(creds->token);
    } else {
        auto with_model = with_model_parameter(provider->endpoint().url);
        if (!with_model) co_return std::unexpected(with_model.error());
        url = std::move(*with_model);
        auto key = provider->credentials().get("apiKey");
        if (!key) co_return std::unexpected(ProviderError{Kind::NotConfigured, "apiKey"});
        token = Secret(std::string(*key));
    }

    // Connect.
    net::ConnectOptions connect_options{.clock = &clock, .tls = std::move(options.tls)};
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("authorization", fmt::format("Bearer {}", token.expose()));
    // The connect limit applies to this step alone. The handshake deadline is computed after it,
    // so a slow connect does not shorten the handshake.
    auto conn = co_await net::connect_qwen_websocket(kConnectLimit, std::move(url), std::move(headers),
                                                     net.https_proxy, std::move(connect_options));
    if (!conn) co_return std::unexpected(connect_failure_error(conn.error()));

    // Handshake, within 10 s of the socket opening.
    auto hs = co_await handshake(*conn, prepared->description, clock, clock.now() + kHandshakeLimit);
    if (!hs) {
        // The close is a courtesy bounded by kCloseLimit. Its result is ignored because the caller
        // needs the handshake error.
        auto close = conn->writer().close(1000, std::string(), kCloseLimit);
        (void)co_await rt::timeout(clock, kCloseLimit, std::move(close));
        co_return std::unexpected(hs.error());
    }

    // Open: announce the session, then start its task.
    if (hs->session_id) {
        log::info(kTarget, "session opened", {{"provider", "qwen"}, {"session", *hs->session_id}});
    } else {
        log::info(kTarget, "session opened", {{"provider", "qwen"}});
    }
    auto [audio_tx, audio_rx] = audio_queue();
    // Opened and the warnings are queued while this function still owns the sending end, so they
    // come before anything the task emits. Opened carries an empty string when the server gave no
    // id.
    auto [events_tx, events_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    (void)events_tx.try_send(ProviderEvent::Opened{hs->session_id.value_or(std::string())});
    for (auto& warning : prepared->warnings) (void)events_tx.try_send(ProviderEvent::Warning{std::move(warning)});

    // The session may hand over to the SDK transport only when that could be opened.
    const bool credentials_for_aoq = managed ? net.managed != nullptr : provider->endpoint().aoq_credentials.has_value();
    // The failure flag is read again because this start, or another one during the awaits above,
    // may have set it. After a failed AOQ attempt in Auto mode `fallback` is therefore false.
    const bool fallback = provider->transport() == QwenTransport::Auto && net.aoq != nullptr && credentials_for_aoq &&
                          !state.aoq_failed.load(std::memory_order_relaxed);

    // A null `transport` gives the task no state through which to ask for the other transport. The
    // connection, encoder and queue ends are moved, so the task is their only owner.
    QwenSessionInputs inputs{
        .connection = std::move(*conn),
        .audio = std::move(audio_rx),
        .control = std::move(control_rx),
        .events = std::move(events_tx),
        .encoder = std::move(*encoder),
        .target = config.target,
        .transport = fallback ? provider->state() : nullptr,
    };
    // The task runs detached on the caller's executor and outlives this coroutine, so it gets its
    // inputs by value; the caller reaches it only through the returned queues.
    qx::rt::spawn_detached(co_await asio::this_coro::executor, run_qwen_session(std::move(inputs), clock));
    co_return ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)};
}

}  // namespace qx::providers::qwen
