/*
 * Opens a session with the service over a WebSocket and hands it to a background task. The
 * configuration is first turned into a request plan and headers, so that unsupported languages,
 * voices or missing credentials fail before anything is sent. After connecting, StartSession is
 * written and the reader is consumed until the service accepts, refuses or runs out of time. Only
 * then are the audio, control and event queues created and split between the caller and the task.
 * Failures up to that point are returned as a ProviderError; later ones reach the caller through
 * the event queue.
 */
#include "qx/providers/seed/seed_open.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "provider_text.hpp"
#include "qx/log.hpp"
#include "qx/providers/seed/seed_provider.hpp"
#include "qx/providers/seed/seed_session.hpp"
#include "qx/providers/seed/translate_proto.hpp"
#include "qx/providers/ws_session.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/unicode.hpp"
#include "qx/uuid.hpp"
#include "qx/rt/spawn_detached.hpp"

namespace qx::providers::seed {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;

namespace {

constexpr std::string_view kTarget = "qx_providers::seed";
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kHandshakeLimit{10};
constexpr std::size_t kTextExcerptChars = 200;

std::string_view code_of(Language lang) { return language_code(lang).value_or("auto"); }

bool is_one_of(Language lang, std::initializer_list<Language> set) { return std::ranges::find(set, lang) != set.end(); }

// Stock voices speak these targets.
bool stock_voice_serves(Language source, Language target) {
    // Auto needs no look at the target: SeedProvider::serves has already limited it to Chinese or
    // English, and stock voices speak both.
    return source == Language::Auto || is_one_of(target, {Language::Zh, Language::En, Language::Ja});
}

// Live cloning of the speaker's voice serves pairs within these languages.
bool cloning_serves(Language source, Language target) {
    const auto in_set = [](Language l) {
        return is_one_of(l, {Language::Zh, Language::En, Language::Ja, Language::Es, Language::Fr, Language::De,
                             Language::Pt, Language::Id});
    };
    // The source matters here too, unlike for stock voices, because it is the speaker's own voice
    // that is copied.
    return source == Language::Auto || (in_set(source) && in_set(target));
}

ProviderError no_voice_for(Language target) {
    return ProviderError{Kind::Unsupported,
                         fmt::format("seed speaks {} only with live voice cloning of the input; request text only "
                                     "or enable cloning",
                                     code_of(target))};
}

// The voice of a speech session, or why there is none.
std::expected<std::string, ProviderError> choose_voice(const ProviderSessionConfig& c,
                                                       std::vector<std::string>& warnings) {
    const bool stock = stock_voice_serves(c.source, c.target);
    // Cloning falls back to a stock voice where it can. Zh to Fr is cloned; Yue to Zh lies outside
    // the cloning set but has a stock target, so it gets a warning and the first stock voice. If
    // neither serves the pair, the request fails.
    if (std::holds_alternative<VoiceChoice::Cloned>(c.voice.value)) {
        if (cloning_serves(c.source, c.target)) return std::string();  // the service clones the speaker
        if (!stock) return std::unexpected(no_voice_for(c.target));
        warnings.push_back(fmt::format("seed: live voice cloning is not available for {} → {}; using a stock voice",
                                       code_of(c.source), code_of(c.target)));
        return std::string(kStockVoices[0]);
    }
    if (const auto* preset = std::get_if<VoiceChoice::Preset>(&c.voice.value)) {
        // The name is checked before the language, so an unknown voice is reported as such even
        // when the target has no stock voice either.
        if (std::ranges::find(kStockVoices, std::string_view(preset->name)) == kStockVoices.end()) {
            return std::unexpected(ProviderError{
                Kind::Unsupported, fmt::format("seed voice {} is not a stock voice ({}, {})",
                                               detail::debug_quoted(preset->name), kStockVoices[0], kStockVoices[1])});
        }
        if (!stock) return std::unexpected(no_voice_for(c.target));
        return preset->name;
    }
    // Neither cloning nor a named preset was chosen, so the first stock voice is the default.
    if (!stock) return std::unexpected(no_voice_for(c.target));
    return std::string(kStockVoices[0]);
}

// Waits for SessionStarted until `deadline`.
asio::awaitable<std::expected<void, ProviderError>> await_session_started(net::WsReader& reader,
                                                                         rt::RuntimeClock& clock,
                                                                         rt::Instant deadline) {
    // Loops over frames that settle nothing. The deadline is a fixed instant, so pings and
    // unrelated events do not extend the wait.
    for (;;) {
        auto r = co_await rt::select(rt::biased, rt::on_recv(reader.queue()), rt::on_deadline(clock, deadline));
        if (r.index() == 1) {
            co_return std::unexpected(ProviderError{Kind::Network, "timed out waiting for SessionStarted"});
        }
        auto& item = std::get<0>(r);
        // The end of the stream (the peer went without the closing handshake), as the
        // other services' handshakes read it; any other read failure keeps its own text.
        if (net::ended_without_close(item)) {
            co_return std::unexpected(ProviderError{Kind::Network, "connection closed before SessionStarted"});
        }
        if (!*item) co_return std::unexpected(ProviderError{Kind::Network, item->error().text()});
        const net::WsMessage& m = **item;
        switch (m.kind) {
            case net::WsMessage::Kind::text: {
                bool cut = false;
                co_return std::unexpected(ProviderError{
                    Kind::Protocol, fmt::format("unexpected text frame during handshake: {}",
                                                unicode::first_chars(m.data, kTextExcerptChars, cut))});
            }
            // A close frame is reported with its code and reason when it has them; without them
            // the detail stays empty.
            case net::WsMessage::Kind::close: {
                const std::string detail =
                    m.close ? fmt::format("{} {}", m.close->code, m.close->reason) : std::string();
                co_return std::unexpected(
                    ProviderError{Kind::Network, fmt::format("connection closed during handshake: {}", detail)});
            }
            case net::WsMessage::Kind::ping:
            case net::WsMessage::Kind::pong:
                break;
            case net::WsMessage::Kind::binary: {
                // Views the message's characters as bytes without copying, so the span is valid
                // only while the message is.
                const auto* data = reinterpret_cast<const std::uint8_t*>(m.data.data());
                auto response = decode_translate_response(std::span(data, m.data.size()));
                if (!response) {
                    co_return std::unexpected(
                        ProviderError{Kind::Protocol, fmt::format("undecodable response: {}", response.error())});
                }
                const std::int32_t event = response->event;
                if (event == static_cast<std::int32_t>(Event::SessionStarted)) {
                    co_return std::expected<void, ProviderError>{};
                }
                // A refusal can arrive as an ordinary event on a healthy connection. Its status
                // and message go through classify_seed_error, with 0 and an empty text when there
                // is no response_meta.
                if (event == 51 || event == static_cast<std::int32_t>(Event::SessionCanceled) ||
                    event == static_cast<std::int32_t>(Event::SessionFailed)) {
                    const auto& meta = response->response_meta;
                    co_return std::unexpected(
                        classify_seed_error(meta ? meta->status_code : 0, meta ? meta->message : std::string()));
                }
                // Leaves only the switch and waits for the next frame. The event is consumed here
                // and does not reach the session's normalizer.
                break;  // any other event
            }
        }
    }
}

// Sends StartSession and waits for the answer.
asio::awaitable<std::expected<void, ProviderError>> start_session(net::WsConnection& conn,
                                                                 const TranslateRequest& start,
                                                                 rt::RuntimeClock& clock) {
    const auto bytes = encode_translate_request(start);
    auto sent = co_await conn.writer().send_binary(std::string(bytes.begin(), bytes.end()));
    if (!sent) {
        co_return std::unexpected(
            ProviderError{Kind::Network, fmt::format("send StartSession: {}", sent.error().text())});
    }
    // The limit starts once StartSession has been written, so a slow send does not shorten the
    // time the service has to answer.
    co_return co_await await_session_started(conn.reader(), clock, clock.now() + kHandshakeLimit);
}

}  // namespace

// Translates the configuration into the service's terms without any I/O. Languages are checked
// first, because the voice choice relies on the pair being one that serves() accepts.
std::expected<SeedRequestPlan, ProviderError> seed_request_plan(const ProviderSessionConfig& c) {
    // Languages.
    if (!SeedProvider::serves(c.source, c.target)) {
        const std::string source =
            c.source == Language::Auto ? std::string("None") : fmt::format("Some(\"{}\")", code_of(c.source));
        return std::unexpected(ProviderError{
            Kind::Unsupported,
            fmt::format("seed cannot translate {} into {} (one side must be zh or en; auto-detect only for zh/en)",
                        source, code_of(c.target))});
    }
    SeedRequestPlan plan;
    if (c.source == Language::Auto) {
        // With auto-detection both fields name the Chinese and English pair, so the configured
        // target is not sent: targets Zh and En give the same language fields.
        plan.source_language = "zhen";
        plan.target_language = "zhen";
        plan.auto_detect = true;
    } else {
        // Only the source needs the special Cantonese code, since serves() refuses Yue as a
        // target.
        plan.source_language = c.source == Language::Yue ? std::string("yue-CN") : std::string(code_of(c.source));
        plan.target_language = std::string(code_of(c.target));
    }

    // Mode and voice.
    if (!c.speech_wanted) {
        // Returns before a voice is chosen, so a target that no stock voice speaks can still be
        // translated as text.
        plan.mode = "s2t";
        return plan;
    }
    plan.mode = "s2s";
    if (c.channel == Channel::Them) plan.speech_option = 20;
    auto voice = choose_voice(c, plan.warnings);
    // Warnings gathered by choose_voice stay in the plan and become events once the session opens.
    if (!voice) return std::unexpected(voice.error());
    plan.voice = std::move(*voice);
    return plan;
}

// A single apiKey takes precedence over the older pair of fields being present. Without it both
// appId and accessToken are required, and the error names the first one missing.
std::expected<std::vector<std::pair<std::string, std::string>>, ProviderError> seed_headers(
    const ProviderCredentials& credentials, std::string_view connect_id) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto key = credentials.get("apiKey")) {
        headers.emplace_back("x-api-key", std::string(*key));
    } else {
        auto app_id = credentials.get("appId");
        if (!app_id) return std::unexpected(ProviderError{Kind::NotConfigured, "appId"});
        auto token = credentials.get("accessToken");
        if (!token) return std::unexpected(ProviderError{Kind::NotConfigured, "accessToken"});
        headers.emplace_back("x-api-app-id", std::string(*app_id));
        // The app id fills both the id and the key header; the secret part travels only in the
        // access key header below.
        headers.emplace_back("x-api-app-key", std::string(*app_id));
        headers.emplace_back("x-api-access-key", std::string(*token));
    }
    headers.emplace_back("x-api-resource-id", std::string(kResourceId));
    headers.emplace_back("x-api-connect-id", std::string(connect_id));
    return headers;
}

// Sorts a failed connection by what the caller can do about it: correct the credentials, slow
// down, try again or change the setting.
ProviderError seed_connect_failure_error(const net::ConnectFailure& failure) {
    using F = net::ConnectFailure::Kind;
    switch (failure.kind) {
        case F::Rejected: {
            const std::string body(unicode::trim(failure.body));
            const unsigned status = failure.status;
            if (status == 401 || status == 403) {
                return ProviderError{Kind::Auth, fmt::format("seed rejected the credentials: {}", body)};
            }
            if (status == 429) return ProviderError{Kind::RateLimited, body};
            const std::string text = fmt::format("seed http {}: {}", status, body);
            // Server errors are settled before the body is searched, so a 502 page that mentions a
            // token remains a network failure.
            if (status >= 500) return ProviderError{Kind::Network, text};
            const std::string lower = unicode::to_lower(body);
            // Some credential faults come with other statuses: a 400 whose body says "Invalid
            // AppID" becomes Auth. The words must be lower case because they are compared with the
            // lowered body.
            for (std::string_view word : {"auth", "grant", "token", "access key", "app key", "appid"}) {
                if (lower.find(word) != std::string::npos) return ProviderError{Kind::Auth, text};
            }
            return ProviderError{Kind::Protocol, text};
        }
        case F::Network:
            return ProviderError{Kind::Network, failure.message};
        case F::Setting:
            return ProviderError{Kind::Unsupported, failure.message};
    }
    return ProviderError{Kind::Network, failure.message};
}

// Finds the service's log id for this connection, ignoring the case of the header name. The first
// match decides; a value with characters outside tab and printable ASCII gives an empty id, as
// does a missing header.
std::string seed_log_id(const net::UpgradeResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (detail::ascii_lower(name) != "x-tt-logid") continue;
        const bool visible = std::ranges::all_of(value, [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '\t' || (u >= 32 && u <= 126);
        });
        return visible ? value : std::string();
    }
    return {};
}

// Takes its arguments by value because a coroutine may still be suspended after the caller's own
// variables are gone.
asio::awaitable<std::expected<ProviderSession, ProviderError>> open_seed_session(
    std::shared_ptr<const SeedProvider> provider, ProviderSessionConfig config, SeedOpenOptions options) {
    // The session task keeps this clock by reference, so a clock passed in the options must
    // outlive the session, not just the opening.
    rt::RuntimeClock& clock = options.clock != nullptr ? *options.clock : rt::steady_runtime_clock();

    // Languages, mode and voice.
    auto plan = seed_request_plan(config);
    if (!plan) co_return std::unexpected(plan.error());

    // Credentials and headers.
    const std::string connect_id = Uuid::v4().to_string();
    auto headers = seed_headers(provider->credentials(), connect_id);
    if (!headers) co_return std::unexpected(headers.error());

    // Connect.
    net::ConnectOptions connect_options{.clock = &clock, .tls = std::move(options.tls)};
    auto conn = co_await net::connect_qwen_websocket(kConnectLimit, provider->url(), std::move(*headers),
                                                     provider->net().https_proxy, std::move(connect_options));
    if (!conn) co_return std::unexpected(seed_connect_failure_error(conn.error()));
    // Read before the connection is moved into the session, so that both the failure and the
    // success log can carry it.
    const std::string log_id = seed_log_id(conn->response());

    // The session's id and corpus.
    const std::string session_id = Uuid::v4().to_string();
    BuiltCorpus built = build_corpus(config.glossary);
    if (built.dropped > 0) {
        log::warn(kTarget, fmt::format("glossary truncated to {} entries", kMaxCorpusEntries),
                  {{"provider", "seed"}, {"dropped", built.dropped}});
    }

    // StartSession, then the service's answer.
    TranslateRequest start;
    start.request_meta = RequestMeta{session_id};
    start.event = static_cast<std::int32_t>(Event::StartSession);
    // Declares the format of the audio that will be sent; the rate must match input_sample_rate in
    // SeedProvider::capabilities.
    start.source_audio = Audio{.format = "wav", .codec = "raw", .rate = 16000, .bits = 16, .channel = 1};
    // Speech is requested only in speech mode, at the rate capabilities() announces as output.
    if (plan->mode == "s2s") start.target_audio = Audio{.format = "pcm", .rate = 24000};
    RequestParams params;
    params.mode = plan->mode;
    params.source_language = plan->source_language;
    params.target_language = plan->target_language;
    params.voice = plan->voice;
    params.speech_option = plan->speech_option;
    // Left unset rather than false when the source language is known.
    if (plan->auto_detect) params.auto_detect = true;
    if (built.corpus) params.corpus = std::move(built.corpus);
    start.request_params = std::move(params);

    auto started = co_await start_session(*conn, start, clock);
    if (!started) {
        log::warn(kTarget, "session start failed",
                  {{"provider", "seed"}, {"log_id", log_id}, {"error", log::Display{started.error().display()}}});
        // Closes politely but waits at most kWsCloseLimit, so an unresponsive peer cannot hold
        // back the start error.
        auto close = conn->writer().close(1000, std::string(), kWsCloseLimit);
        (void)co_await rt::timeout(clock, kWsCloseLimit, std::move(close));
        co_return std::unexpected(started.error());
    }

    // Open: announce the session, then start its task.
    log::info(kTarget, "session opened",
              {{"provider", "seed"}, {"session", session_id}, {"log_id", log_id}, {"mode", plan->mode}});
    // The caller keeps the sending ends for audio and control and the receiving end for events;
    // the task gets the opposite ends.
    auto [audio_tx, audio_rx] = audio_queue();
    auto [events_tx, events_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    (void)events_tx.try_send(ProviderEvent::Opened{session_id});
    // Queued after Opened and before the task starts, so the caller reads Opened first, then these
    // warnings, then anything from the service.
    for (auto& warning : plan->warnings) (void)events_tx.try_send(ProviderEvent::Warning{std::move(warning)});

    SeedSessionInputs inputs{
        .connection = std::move(*conn),
        .session_id = session_id,
        .mode = plan->mode,
        .source = config.source,
        .audio = std::move(audio_rx),
        .control = std::move(control_rx),
        .events = std::move(events_tx),
    };
    // The task owns the connection and its queue ends from here on and continues after this
    // coroutine returns.
    qx::rt::spawn_detached(co_await asio::this_coro::executor, run_seed_session(std::move(inputs), clock));
    co_return ProviderSession{std::move(audio_tx), std::move(events_rx), std::move(control_tx)};
}

}  // namespace qx::providers::seed
