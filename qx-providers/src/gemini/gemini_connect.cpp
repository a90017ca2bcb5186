/*
 * Opens a live translation session: it builds the endpoint address with the key, connects a
 * WebSocket, sends a setup message and waits for the service to accept it. connect_gemini_session
 * makes up to two such attempts through open_gemini_connection, then splits the connection between
 * an uplink task that gets the writer and a session task that gets the reader. The queues created
 * there join the returned ProviderSession to those tasks. resume_gemini_connection repeats the
 * opening alone, after a delay and with a handle.
 */
#include "qx/providers/gemini/gemini_connect.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "provider_text.hpp"
#include "qx/log.hpp"
#include "qx/net/ws_request.hpp"
#include "qx/providers/connect_websocket.hpp"
#include "qx/providers/gemini/gemini_provider.hpp"
#include "qx/providers/gemini/gemini_session.hpp"
#include "qx/providers/openai/error_classification.hpp"
#include "qx/rt/session_tasks.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/unicode.hpp"
#include "qx/uuid.hpp"

namespace qx::providers::gemini {
namespace {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;
using OpenResult = std::expected<net::WsConnection, GeminiOpenError>;

constexpr std::string_view kTarget = "qx_providers::gemini";

ProviderError protocol(std::string message) { return ProviderError{Kind::Protocol, std::move(message)}; }

// "None", or Some("xx") with this system's code of the language.
std::string source_text(Language source) {
    if (auto code = language_code(source)) return fmt::format("Some(\"{}\")", *code);
    return "None";
}

// application/x-www-form-urlencoded: unreserved bytes stay, a space becomes '+', every
// other byte %XX.
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte above 0x7F would be negative and format as a minus sign and
        // digits; as unsigned char, 0xC3 gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            // A literal plus must be escaped because '+' already stands for a space: "a b+c"
            // becomes "a+b%2Bc".
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Reads until the service's setupComplete; other messages are dropped.
asio::awaitable<std::expected<void, ProviderError>> await_setup_complete(net::WsReader& reader) {
    // The loop has no time limit of its own; the caller wraps it in rt::timeout.
    for (;;) {
        auto item = co_await reader.next();
        // Tested first, because the lines below dereference the item.
        if (net::ended_without_close(item)) co_return std::unexpected(ProviderError{Kind::Network, "connection closed during setup"});
        if (!*item) co_return std::unexpected(ProviderError::from_ws(item->error()));
        net::WsMessage& m = **item;
        std::string text;
        switch (m.kind) {
            case net::WsMessage::Kind::ping:
            // This continues the outer loop, so the parsing below the switch is skipped for
            // control frames.
            case net::WsMessage::Kind::pong: continue;
            case net::WsMessage::Kind::close: {
                auto [code, reason] = openai::close_code_and_reason(m.close);
                co_return std::unexpected(ProviderError::from_close(code, reason));
            }
            // A setup answer in a binary frame is accepted too, once its bytes are made
            // well-formed text.
            case net::WsMessage::Kind::binary: text = unicode::to_well_formed(m.data); break;
            case net::WsMessage::Kind::text: text = std::move(m.data); break;
        }
        auto message = ServerMessage::from_json(text);
        // Text that does not parse ends the setup, whereas a message that parses but lacks
        // setupComplete only leads to the next read.
        if (!message) co_return std::unexpected(protocol(fmt::format("unparseable setup response: {}", message.error())));
        if (message->setup_complete) co_return std::expected<void, ProviderError>{};
    }
}

}  // namespace

// Three languages differ from the shared table; the rest use language_code. Yue has no code here:
// as a source it is simply left out of the setup's source codes.
std::optional<std::string> gemini_language_code(Language language) {
    switch (language) {
        case Language::Zh: return "zh-Hans";
        case Language::Pt: return "pt-BR";
        case Language::Yue: return std::nullopt;
        default: break;
    }
    if (auto code = language_code(language)) return std::string(*code);
    return std::nullopt;
}

std::expected<std::string, ProviderError> gemini_endpoint_url(std::string_view base_url, std::string_view api_key) {
    if (base_url.empty()) base_url = kDefaultEndpoint;
    // parse_uri demands a scheme, so an address given as a bare host name fails here and not at
    // the scheme test below.
    auto parsed = boost::urls::parse_uri(base_url);
    if (!parsed) return std::unexpected(protocol(fmt::format("invalid Gemini endpoint URL: {}", parsed.error().message())));
    boost::urls::url url(*parsed);
    // Schemes are case-insensitive, so "WSS" is accepted like "wss".
    const std::string scheme = detail::ascii_lower(url.scheme());
    if (scheme != "ws" && scheme != "wss") return std::unexpected(protocol("the Gemini endpoint must be ws:// or wss://"));
    const std::string pair = "key=" + form_encode(api_key);
    const std::string query(url.encoded_query());
    // The pair is already percent-encoded, hence the encoded setter; set_query would turn its
    // "%2B" into "%252B". A query the base address already has is kept: "a=1" with the key "k+1"
    // becomes "a=1&key=k%2B1".
    url.set_encoded_query(query.empty() ? pair : query + "&" + pair);
    return std::string(url.buffer());
}

// The handle matters only with the extended setup. Without a handle the extended setup still
// carries a session resumption config, just an empty one.
Setup gemini_setup(const GeminiSetupConfig& settings, const std::optional<std::string>& handle) {
    Setup setup;
    setup.model = std::string(kGeminiModel);
    setup.generation_config.response_modalities = {"AUDIO"};
    setup.generation_config.translation_config = {settings.target_code, settings.echo_target_language};
    setup.input_audio_transcription = AudioTranscriptionConfig{settings.source_codes};
    setup.output_audio_transcription = AudioTranscriptionConfig{};
    if (settings.extended) {
        setup.session_resumption = SessionResumptionConfig{handle};
        setup.context_window_compression = true;
    }
    return setup;
}

std::string new_gemini_session_id() {
    // The first group of the hyphenated form is the first 8 hexadecimal digits.
    return "gemini-" + Uuid::v4().to_string().substr(0, 8);
}

// The flag in GeminiOpenError tells the caller whether a different setup could help. It is false
// for failures before the setup is sent and for a timeout, and true when sending fails or the wait
// for setupComplete ends in an error.
asio::awaitable<OpenResult> open_gemini_connection(std::optional<std::string> handle, const GeminiSetupConfig& settings,
                                                   net::ConnectOptions options) {
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    // Stored back so that the WebSocket connect and the setup timeout run on the same clock, also
    // when the caller gave none.
    options.clock = &clock;

    // The handshake request: the endpoint alone, no header.
    auto request = net::WsRequest::from_url(settings.endpoint_url);
    if (!request) co_return std::unexpected(GeminiOpenError{false, ProviderError::from_ws(request.error())});
    // The WebSocket, within the connector's own limit.
    auto conn = co_await connect_websocket(std::move(*request), settings.https_proxy, options);
    if (!conn) co_return std::unexpected(GeminiOpenError{false, ProviderError::from(conn.error())});

    // The setup.
    const ClientMessage setup{gemini_setup(settings, handle)};
    auto text = setup.to_json();
    if (!text) co_return std::unexpected(GeminiOpenError{false, protocol(std::move(text.error()))});
    auto sent = co_await conn->writer().send_text(std::move(*text));
    if (!sent) co_return std::unexpected(GeminiOpenError{true, ProviderError::from_ws(sent.error())});

    // Its answer, within 10 s.
    auto answer = await_setup_complete(conn->reader());
    auto done = co_await rt::timeout(clock, kSetupTimeout, std::move(answer));
    // Two layers of result: the outer one is empty when time ran out, the inner one holds the
    // outcome of the setup itself.
    if (!done) co_return std::unexpected(GeminiOpenError{false, ProviderError{Kind::Network, "setup timed out"}});
    if (!*done) co_return std::unexpected(GeminiOpenError{true, std::move(done->error())});
    co_return std::move(*conn);
}

// Holds the settings by shared pointer because open_gemini_connection takes them by reference and
// the coroutine may be suspended for long, first in the delay and then in the connect.
asio::awaitable<OpenResult> resume_gemini_connection(std::chrono::milliseconds delay, std::optional<std::string> handle,
                                                     std::shared_ptr<const GeminiSetupConfig> settings,
                                                     net::ConnectOptions options) {
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    if (delay.count() > 0) co_await rt::sleep(clock, delay);
    co_return co_await open_gemini_connection(std::move(handle), *settings, options);
}

asio::awaitable<std::expected<ProviderSession, ProviderError>> connect_gemini_session(
    std::shared_ptr<const GeminiProvider> provider, ProviderSessionConfig config, net::ConnectOptions options) {
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    options.clock = &clock;

    // The language pair and the service's codes.
    if (!provider->supports_languages(config.source, config.target)) {
        // The language pair is checked before the credentials, so an unsupported pair is reported
        // even when no key is configured.
        co_return std::unexpected(ProviderError{
            Kind::Unsupported, fmt::format("gemini cannot translate {} into {}", source_text(config.source),
                                           language_code(config.target).value_or(""))});
    }
    const std::string target_code = gemini_language_code(config.target).value_or("");
    // The key, unchanged (an empty one too).
    const auto key = provider->credentials().get("apiKey");
    if (!key) co_return std::unexpected(ProviderError{Kind::NotConfigured, "apiKey"});
    // The endpoint, carrying the key.
    const std::string_view base = unicode::trim(provider->credentials().get("baseUrl").value_or(""));
    auto url = gemini_endpoint_url(base, *key);
    if (!url) co_return std::unexpected(std::move(url.error()));

    GeminiSetupConfig settings;
    settings.endpoint_url = std::move(*url);
    settings.target_code = target_code;
    // A source without a service code, such as Yue, leaves the list empty.
    if (auto code = gemini_language_code(config.source)) settings.source_codes.push_back(std::move(*code));
    settings.https_proxy = provider->net().https_proxy;
    settings.echo_target_language = config.channel == Channel::Me;
    settings.extended = true;

    // The connection: the extended setup, and once the minimal one when the service
    // rejects it for any reason but the key or the quota.
    std::vector<ProviderEvent> warnings;
    auto opened = co_await open_gemini_connection(std::nullopt, settings, options);
    if (!opened) {
        GeminiOpenError first = std::move(opened.error());
        // A timeout or a failed connect has setup_rejected clear and is returned at once. Auth and
        // RateLimited are returned as well, since a smaller setup changes neither the key nor the
        // quota.
        const bool retry = first.setup_rejected && first.error.kind != Kind::Auth && first.error.kind != Kind::RateLimited;
        if (!retry) co_return std::unexpected(std::move(first.error));
        log::warn(kTarget, "extended setup rejected; retrying minimal setup",
                  {{"provider", "gemini"}, {"error", log::Display{first.error.display()}}});
        // The minimal setup drops the source codes along with resumption and compression. These
        // reduced settings are also the ones handed to the session task below.
        settings.source_codes.clear();
        settings.extended = false;
        opened = co_await open_gemini_connection(std::nullopt, settings, options);
        if (!opened) co_return std::unexpected(std::move(opened.error().error));
        // Held in a list because the event queue does not exist yet; the text quotes the first
        // error, not the outcome of the second attempt.
        warnings.emplace_back(ProviderEvent::Warning{fmt::format(
            "gemini rejected session resumption ({}); connection resets will end the session", first.error.display())});
    }

    if (!config.glossary.empty() || config.context) {
        // An ignored glossary or context is only logged, while an ignored voice preset below also
        // reaches the caller as a Warning event.
        log::debug(kTarget, "glossary/context ignored (unsupported)", {{"provider", "gemini"}});
    }
    if (std::holds_alternative<VoiceChoice::Preset>(config.voice.value)) {
        warnings.emplace_back(ProviderEvent::Warning{"gemini does not support voice presets; using its replicated voice"});
    }

    // The session's queues and its first events.
    auto [audio_tx, audio_rx] = audio_queue();
    auto [events_tx, events_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    (void)events_tx.try_send(ProviderEvent::Opened{});
    // Queued after Opened and before the session task is spawned, so these come ahead of anything
    // that task sends. It must happen here, as events_tx is moved into the driver below.
    for (auto& w : warnings) (void)events_tx.try_send(std::move(w));

    // The session's tasks and their links.
    std::string session_id = new_gemini_session_id();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    rt::SessionTasks tasks(strand, rt::CancellationToken(), "gemini");
    // Signals run from the uplink to the session task; the sides queue runs the other way and lets
    // the session task hand the uplink another connection's writer.
    auto [signals_tx, signals_rx] = rt::Mpsc<UplinkSignal>::bounded(kSignalQueueCapacity);
    auto [sides_tx, sides_rx] = rt::Mpsc<net::WsWriter>::bounded(kWriteSideQueueCapacity);
    // settings is moved from here on, which is why the log line at the end uses the separate
    // target_code.
    auto shared_settings = std::make_shared<const GeminiSetupConfig>(std::move(settings));
    auto [reader, writer] = std::move(*opened).split();

    GeminiUplinkIo uplink{std::move(writer),     std::move(audio_rx), std::move(control_rx), std::move(sides_rx),
                          std::move(signals_tx), tasks.cancel(),      &clock};
    tasks.spawn(run_gemini_uplink(std::move(uplink)));
    // Both tasks get the same cancellation source from tasks.cancel(), so cancelling the group
    // reaches the reading and the writing side alike.
    GeminiSessionState driver(std::move(session_id), config.speech_wanted, std::move(shared_settings), std::move(reader),
                              std::move(events_tx), std::move(sides_tx), std::move(signals_rx), tasks.cancel(), options);
    tasks.spawn(run_gemini_session(std::move(driver)));
    // Consumes the task group, so both spawns must come before it.
    std::move(tasks).supervise(clock);

    log::info(kTarget, "session opened",
              {{"provider", "gemini"}, {"stream", channel_word(config.channel)}, {"target", target_code}});
    // The caller keeps the opposite ends of the queues: it sends audio and control messages, and
    // receives events.
    co_return ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)};
}

}  // namespace qx::providers::gemini
