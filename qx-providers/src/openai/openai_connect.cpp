/*
 * Opens an OpenAI translation session, from configuration to running task. connect_openai_session
 * checks languages, key and endpoint before it touches the network, then connects and runs the
 * handshake under a time limit. Only after that does it create the queues, put the first events in
 * and start the detached session task, so a failed attempt leaves no task behind. The caller gets
 * the opposite ends of the queues that the task holds.
 */
#include "qx/providers/openai/openai_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/net/ws_request.hpp"
#include "qx/providers/connect_websocket.hpp"
#include "qx/providers/openai/error_classification.hpp"
#include "qx/providers/openai/openai_provider.hpp"
#include "qx/providers/openai/openai_session.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/unicode.hpp"
#include "qx/uuid.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::providers::openai {
namespace {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;

constexpr std::string_view kTarget = "qx_providers::openai";

ProviderError protocol(std::string message) { return ProviderError{Kind::Protocol, std::move(message)}; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    if (unicode::is_well_formed(bytes)) return std::string(bytes);
    std::string out;
    // Only a starting size: one ill-formed byte can become three bytes, so the text may still
    // grow.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t c = unicode::next_scalar(bytes, pos);
        if (c == U'\uFFFD' && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

// "None", or Some("xx") with the language's code.
std::string source_text(Language source) {
    if (auto code = language_code(source)) return fmt::format("Some(\"{}\")", *code);
    return "None";
}

// A language without a code gives an empty text instead of a failure.
std::string code_of(Language lang) { return std::string(language_code(lang).value_or("")); }

// The handshake after the WebSocket is open: session.created, session.update,
// session.updated. The session id of session.created on success.
asio::awaitable<std::expected<std::string, ProviderError>> run_handshake(net::WsReader& reader,
                                                                         net::WsWriter& writer,
                                                                         const ClientEvent& update) {
    // Stays empty until session.created arrives, and is returned only once session.updated has
    // confirmed the settings.
    std::string session_id;
    // Events other than an error or session.created are skipped. The loop has no limit of its own;
    // the timeout around the handshake ends a wait that brings neither.
    for (;;) {
        auto ev = co_await next_handshake_event(reader);
        if (!ev) co_return std::unexpected(std::move(ev.error()));
        if (auto* e = std::get_if<ServerEvent::Error>(&ev->value)) co_return std::unexpected(classify_openai_error(e->error));
        if (auto* created = std::get_if<ServerEvent::SessionCreated>(&ev->value)) {
            session_id = created->session.id;
            break;
        }
    }
    // Sent only after session.created has been seen, which keeps the handshake in its order.
    auto text = update.to_json();
    if (!text) co_return std::unexpected(protocol(std::move(text.error())));
    auto sent = co_await writer.send_text(std::move(*text));
    if (!sent) {
        co_return std::unexpected(ProviderError::from_ws(sent.error()));
    }
    // The same pattern for the confirmation: an error event ends the handshake, unrelated events
    // are passed over.
    for (;;) {
        auto ev = co_await next_handshake_event(reader);
        if (!ev) co_return std::unexpected(std::move(ev.error()));
        if (auto* e = std::get_if<ServerEvent::Error>(&ev->value)) co_return std::unexpected(classify_openai_error(e->error));
        if (std::holds_alternative<ServerEvent::SessionUpdated>(ev->value)) co_return session_id;
    }
}

}  // namespace

// Builds the WebSocket URL from a base URL: the scheme is mapped to ws or wss, the translations
// path is added to the base path, and the query is replaced by the model. Port and user
// information stay as given.
std::expected<std::string, ProviderError> openai_endpoint_url(std::string_view base_url) {
    if (base_url.empty()) base_url = kDefaultBaseUrl;
    auto parsed = boost::urls::parse_uri_reference(base_url);
    // The parser also accepts relative references, so "localhost/v1" parses but has no scheme and
    // is refused here.
    if (!parsed || !parsed->has_scheme()) {
        const std::string reason = parsed ? std::string("relative URL without a base") : parsed.error().message();
        return std::unexpected(protocol(fmt::format("invalid OpenAI base URL: {}", reason)));
    }
    // The parse result is only a view of the input; this makes an owned copy that can be changed.
    boost::urls::url url(*parsed);
    const std::string scheme = ascii_lower(url.scheme());
    std::string ws_scheme;
    if (scheme == "ws" || scheme == "http") {
        ws_scheme = "ws";
    } else if (scheme == "wss" || scheme == "https") {
        ws_scheme = "wss";
    } else {
        // A host and port without "//" end up here: "localhost:8080" parses as the scheme
        // "localhost" with the path "8080".
        return std::unexpected(protocol(fmt::format("unsupported OpenAI base URL scheme {}", scheme)));
    }
    // A web URL without a host has nothing to connect to.
    if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected(protocol("cannot derive a WebSocket URL"));
    url.set_scheme(ws_scheme);

    // The encoded form is read and written back, so existing percent escapes are not escaped
    // again. Trailing slashes go first, which makes ".../v1" and ".../v1/" give the same endpoint.
    std::string path(url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += kTranslationsPath;
    url.set_encoded_path(path);
    // The query of the base URL is dropped before the model is added, so "model" is the sole
    // parameter.
    url.remove_query();
    url.params().append({"model", kTranslateModel});
    return std::string(url.buffer());
}

ClientEvent::SessionUpdate openai_session_update(Channel channel, Language target) {
    AudioInput input;
    input.transcription = Transcription{std::string(kTranscriptionModel)};
    // Only the Me channel asks for noise reduction; for other channels the field stays unset and
    // its key is left out of the JSON.
    if (channel == Channel::Me) input.noise_reduction = NoiseReduction{NoiseReductionType::NearField};
    SessionAudio audio;
    audio.input = std::move(input);
    audio.output = AudioOutput{code_of(target)};
    return ClientEvent::SessionUpdate{std::move(audio)};
}

std::string new_openai_session_id() {
    // The first group of the hyphenated form is the first 8 hexadecimal digits.
    return "openai-" + Uuid::v4().to_string().substr(0, 8);
}

// Waits for the next message that carries an event and parses it. Pings and pongs are skipped, and
// a close counts as a failure here whatever its code, since the handshake is not finished.
asio::awaitable<std::expected<ServerEvent, ProviderError>> next_handshake_event(net::WsReader& reader) {
    for (;;) {
        auto item = co_await reader.next();
        // Tested before the item is dereferenced below: a stream that ended without a close frame
        // becomes a network error.
        if (net::ended_without_close(item)) {
            co_return std::unexpected(ProviderError{Kind::Network, "connection closed during handshake"});
        }
        if (!*item) co_return std::unexpected(ProviderError::from_ws(item->error()));
        net::WsMessage& m = **item;
        std::string text;
        switch (m.kind) {
            case net::WsMessage::Kind::ping:
            case net::WsMessage::Kind::pong: continue;
            case net::WsMessage::Kind::close: {
                auto [code, reason] = close_code_and_reason(m.close);
                co_return std::unexpected(ProviderError::from_close(code, reason));
            }
            // A binary message is read as JSON text too, once its bytes have been made valid
            // UTF-8.
            case net::WsMessage::Kind::binary: text = lossy_utf8(m.data); break;
            case net::WsMessage::Kind::text: text = std::move(m.data); break;
        }
        auto ev = parse_server_event(text);
        // An event that cannot be parsed fails the handshake; it is not skipped like an unrelated
        // one.
        if (!ev) co_return std::unexpected(protocol(fmt::format("unparseable handshake event: {}", ev.error())));
        co_return std::move(*ev);
    }
}

asio::awaitable<std::expected<ProviderSession, ProviderError>> connect_openai_session(
    std::shared_ptr<const OpenAiProvider> provider, ProviderSessionConfig config, net::ConnectOptions options) {
    // The chosen clock is written back into the options, so connecting, the handshake timeout and
    // the session all run on the same one.
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();
    options.clock = &clock;

    // The language pair.
    if (!provider->supports_languages(config.source, config.target)) {
        co_return std::unexpected(ProviderError{
            Kind::Unsupported,
            fmt::format("openai cannot translate {} into {}", source_text(config.source), code_of(config.target))});
    }
    // The key, unchanged (an empty one too).
    const auto key = provider->credentials().get("apiKey");
    if (!key) co_return std::unexpected(ProviderError{Kind::NotConfigured, "apiKey"});
    // The endpoint.
    const std::string_view base = unicode::trim(provider->credentials().get("baseUrl").value_or(""));
    auto url = openai_endpoint_url(base);
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto request = net::WsRequest::from_url(*url);
    if (!request) co_return std::unexpected(ProviderError::from_ws(request.error()));
    // Setting the header fails when the key holds characters that a header value may not contain.
    // The message does not repeat the key.
    if (!request->set_header("authorization", fmt::format("Bearer {}", *key))) {
        co_return std::unexpected(ProviderError{Kind::Auth, "the API key contains invalid characters"});
    }

    // The WebSocket.
    auto conn = co_await connect_websocket(std::move(*request), provider->net().https_proxy, options);
    if (!conn) co_return std::unexpected(ProviderError::from(conn.error()));
    auto [reader, writer] = std::move(*conn).split();

    // The session handshake, within 10 s of the connection.
    const ClientEvent update = openai_session_update(config.channel, config.target);
    // The result has two layers: the outer one is empty when time ran out, the inner one holds the
    // handshake's own error or the session id.
    auto handshake = co_await rt::timeout(clock, kHandshakeTimeout, run_handshake(reader, writer, update));
    if (!handshake) co_return std::unexpected(ProviderError{Kind::Network, "handshake timed out"});
    if (!*handshake) co_return std::unexpected(std::move(handshake->error()));
    std::string service_session_id = std::move(**handshake);

    if (!config.glossary.empty() || config.context) {
        log::debug(kTarget, "glossary/context ignored (unsupported)", {{"provider", "openai"}});
    }

    // The session's queues and its first events.
    auto [audio_tx, audio_rx] = audio_queue();
    auto [events_tx, events_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    (void)events_tx.try_send(ProviderEvent::Opened{std::move(service_session_id)});
    // Queued before the session task starts, so this warning comes right after Opened and ahead of
    // anything the task sends. A preset voice does not stop the session.
    if (std::holds_alternative<VoiceChoice::Preset>(config.voice.value)) {
        (void)events_tx.try_send(
            ProviderEvent::Warning{"openai does not support voice presets; using its adaptive voice"});
    }

    // The session's two halves in the WebSocket session frame.
    WsSessionIo io(std::move(reader), std::move(writer), std::move(audio_rx), std::move(control_rx), std::move(events_tx), clock);
    // This locally made id is separate from the service's id, which went into Opened.
    std::string session_id = new_openai_session_id();
    // The detached task outlives this coroutine, so the socket halves, queue ends and id are moved
    // into it, not referred to.
    qx::rt::spawn_detached(co_await asio::this_coro::executor,
                           run_openai_session(std::move(io), std::move(session_id), config.speech_wanted));

    log::info(kTarget, "session opened",
              {{"provider", "openai"}, {"stream", channel_word(config.channel)}, {"target", code_of(config.target)}});
    co_return ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)};
}

}  // namespace qx::providers::openai
