// The receiving half of a Gemini session: server messages to events, the resumption of
// the session on new connections, the drain window and the session's last events.

#include "qx/providers/gemini/gemini_session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "provider_text.hpp"
#include "qx/log.hpp"
#include "qx/providers/openai/error_classification.hpp"
#include "qx/providers/openai/output_audio.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/session_tasks.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/task_set.hpp"
#include "qx/unicode.hpp"

namespace qx::providers::gemini {
namespace {

namespace asio = boost::asio;
using Kind = ProviderError::Kind;
using OpenResult = std::expected<net::WsConnection, GeminiOpenError>;

constexpr std::string_view kTarget = "qx_providers::gemini::session";

void append(std::vector<ProviderEvent>& events, std::vector<ProviderEvent> more) {
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// How the session ends.
struct Ending {
    // normal flushes the segmenter and tells the stream "closed"; lost sends nothing, as delivery
    // has already failed; error also carries the ProviderError that end() reports.
    enum class Way { normal, lost, error };
    Way way = Way::normal;
    std::optional<ProviderError> error;

    static Ending normal() { return {}; }
    static Ending lost() { return {Way::lost, std::nullopt}; }
    static Ending failed(ProviderError e) { return {Way::error, std::move(e)}; }
};

// Runs the session as one coroutine that waits for a single happening per turn and handles it
// fully before the next. A resumption is the one thing that runs beside it, and it hands its
// result back through resume_slot_ alone, so the other members need no locking.
class Driver {
public:
    // clock_ is bound by dereferencing s_.options.clock, so the pointer must be set by now; the
    // constructor of GeminiSessionState sees to that. The initialisers rely on s_ and clock_ being
    // declared before the members that use them.
    Driver(GeminiSessionState state, asio::any_io_executor ex)
        : s_(std::move(state)), clock_(*s_.options.clock), resumptions_(ex), last_server_message_at_(clock_.now()) {
        read_side_.emplace(std::move(s_.read_side));
        // A queue that never delivers, waited on in place of a missing connection.
        auto [tx, rx] = rt::Mpsc<net::WsIncoming>::bounded(1);
        idle_tx_ = std::move(tx);
        idle_rx_ = std::move(rx);
    }

    asio::awaitable<void> run() {
        // A turn gives nullopt to go on and an Ending to stop. The last events go out before the
        // resumption that may still be running is aborted.
        std::optional<Ending> ending;
        while (!ending) ending = co_await turn();
        co_await end(std::move(*ending));
        resumptions_.abort_all();
    }

private:
    // Both are needed: a setup with extended set, and a handle that the server has sent on some
    // connection of this session.
    [[nodiscard]] bool resumable() const { return s_.settings->extended && resume_handle_.has_value(); }

    // The window closes after kDrainIdle without a message, or at kDrainLimit in total, whichever
    // is earlier. If the input ends at 0 s and the last message comes at 2 s, that is the smaller
    // of kDrainLimit and 2 s + kDrainIdle. The max() keeps a message from before the input's end
    // from shortening the wait.
    [[nodiscard]] std::optional<rt::Instant> drain_deadline() const {
        if (!input_ended_at_) return std::nullopt;
        const rt::Instant idle_from = std::max(*input_ended_at_, last_server_message_at_);
        return std::min(*input_ended_at_ + kDrainLimit, idle_from + kDrainIdle);
    }

    // The earliest of the three deadlines, or nullopt when none is set. It does not say which one
    // it was, so on_timer() checks each against the clock.
    [[nodiscard]] std::optional<rt::Instant> timer_at() const {
        std::optional<rt::Instant> at;
        for (const auto& d : {drain_deadline(), s_.segmenter.next_deadline(), old_read_side_deadline_}) {
            if (d && (!at || *d < *at)) at = d;
        }
        return at;
    }

    // The two references are taken anew each turn, because the handlers reset and replace the read
    // sides between turns.
    asio::awaitable<std::optional<Ending>> turn() {
        auto& current = read_side_ ? read_side_->queue() : idle_rx_;
        auto& old = old_read_side_ ? old_read_side_->queue() : idle_rx_;
        // The order of the arms is their priority. A waiting InputEnded is taken before the close
        // of the connection, so connection_ended() already knows of the drain window and treats
        // that close as the expected end.
        auto r = co_await rt::select(rt::biased, rt::only_if(signals_open_, rt::on_recv(s_.signals)),
                                     rt::on_cancel(s_.cancel), rt::on_closed(s_.events),
                                     rt::only_if(!resumptions_.empty(), rt::on_join(resumptions_)),
                                     rt::only_if(read_side_.has_value(), rt::on_recv(current)),
                                     rt::only_if(old_read_side_.has_value(), rt::on_recv(old)),
                                     rt::on_deadline(clock_, timer_at()));
        // The case numbers and the std::get indices are the positions of the arms above; adding or
        // moving an arm means changing both.
        switch (r.index()) {
            case 0: co_return on_signal(std::get<0>(r));
            case 1: co_return Ending::normal();
            // The stream has dropped its receiver: nothing more can be told, whenever
            // that happens (also while no connection or timer has anything to say).
            case 2: co_return Ending::lost();
            case 3: co_return co_await on_resumption_end(std::move(std::get<3>(r)));
            case 4: co_return co_await on_current(std::move(std::get<4>(r)));
            case 5: co_return co_await on_old(std::move(std::get<5>(r)));
            default: co_return co_await on_timer();
        }
    }

    std::optional<Ending> on_signal(std::optional<UplinkSignal> signal) {
        if (!signal) {
            // Without this the closed queue would be ready on every turn, and being the first arm
            // it would keep the others from being served.
            signals_open_ = false;  // the uplink has ended
        } else if (*signal == UplinkSignal::UtteranceEnded) {
            s_.segmenter.mark_utterance_ended();
        } else if (*signal == UplinkSignal::ConnectionLost) {
            // The service reads but answers nothing: the connection counts as lost, as
            // one that dropped (a resumption already under way decides by itself).
            if (read_side_) {
                return connection_ended(ProviderError{Kind::Network, std::string(kNoAnswerToSpeech)}, 0, {});
            }
        } else {
            // What remains is InputEnded, which the uplink sends after its last audio and the end
            // of the audio stream. From here the drain deadline exists, and a connection that ends
            // is no longer resumed.
            input_ended_at_ = clock_.now();
        }
        return std::nullopt;
    }

    asio::awaitable<std::optional<Ending>> on_timer() {
        const rt::Instant now = clock_.now();
        // Checked first: when the window is over, segments that are due are not taken here but
        // come out of segmenter.finish() in end().
        if (auto drain = drain_deadline(); drain && now >= *drain) co_return Ending::normal();
        if (old_read_side_deadline_ && now >= *old_read_side_deadline_) {
            old_read_side_.reset();
            old_read_side_deadline_.reset();
        }
        // Runs whichever deadline woke the timer; with nothing due the list is empty and
        // deliver_all() simply goes on.
        auto events = s_.segmenter.take_due(now);
        co_return co_await deliver_all(std::move(events));
    }

    // Turns a failed delivery into Ending::lost(), so that end() does not try to send the last
    // events to a stream that did not take these.
    asio::awaitable<std::optional<Ending>> deliver_all(std::vector<ProviderEvent> events) {
        if (events.empty()) co_return std::nullopt;
        const bool delivered = co_await rt::send_all_or_cancel(s_.events, s_.cancel, std::move(events));
        if (!delivered) co_return Ending::lost();
        co_return std::nullopt;
    }

    // ---- the connections

    asio::awaitable<std::optional<Ending>> on_current(std::optional<net::WsIncoming> item) {
        // This test has to come before the item is dereferenced. 1006 is the WebSocket code for a
        // connection that ended without a close frame; it is made up locally and never travels in
        // one.
        if (net::ended_without_close(item)) co_return connection_ended(std::nullopt, 1006, "connection lost");
        // The code 0 and the empty reason are not used, since connection_ended() looks at a read
        // error before it builds one from the close code.
        if (!*item) co_return connection_ended(ProviderError::from_ws(item->error()), 0, {});
        net::WsMessage& m = **item;
        if (m.kind == net::WsMessage::Kind::close) {
            auto [code, reason] = openai::close_code_and_reason(m.close);
            co_return connection_ended(std::nullopt, code, reason);
        }
        // Only the connection in use may act on a goAway; on_old() passes false, because the old
        // side has already been replaced.
        const bool go_on = co_await handle_server_message(m, true);
        if (!go_on) co_return Ending::lost();
        co_return std::nullopt;
    }

    // The old side is read just for messages still on their way, so its end, by error, close or a
    // finished queue, only drops it and never ends the session or starts a resumption.
    asio::awaitable<std::optional<Ending>> on_old(std::optional<net::WsIncoming> item) {
        if (!item || !*item || (**item).kind == net::WsMessage::Kind::close) {
            old_read_side_.reset();
            old_read_side_deadline_.reset();
            co_return std::nullopt;
        }
        const bool go_on = co_await handle_server_message(**item, false);
        if (!go_on) co_return Ending::lost();
        co_return std::nullopt;
    }

    // Decides what the loss of the current connection means, in this order: the expected end
    // during the drain window, a resumption, then a failure with the most telling cause at hand
    // (read error, announced reset, close code).
    std::optional<Ending> connection_ended(std::optional<ProviderError> read_error, std::uint16_t code,
                                           std::string_view reason) {
        // Reset before anything else, since on_resumption_end() takes an empty read_side_ to mean
        // that there is no connection to fall back on.
        read_side_.reset();
        // During the drain window this is the expected end, whatever it says.
        if (input_ended_at_) return Ending::normal();
        if (resumable() && resume_attempts_ < kMaxResumeAttempts) {
            // A resumption started by a goAway decides by itself.
            if (resumptions_.empty()) {
                // The attempt is counted when it starts, and this first one starts without delay.
                // A resumption that a goAway started is not counted.
                ++resume_attempts_;
                log::warn(kTarget, "connection lost; resuming session", {{"provider", "gemini"}});
                start_resumption(std::chrono::milliseconds(0));
            }
            return std::nullopt;
        }
        if (read_error) return Ending::failed(std::move(*read_error));
        if (reset_announced_) {
            return Ending::failed(ProviderError{
                Kind::SessionEnded, "gemini reset the connection (goAway) and session resumption is unavailable"});
        }
        return Ending::failed(ProviderError::from_close(code, reason));
    }

    // The caller makes sure that no other resumption is running, as resume_slot_ can hold the
    // result of one only. The task shares ownership of the slot, so its write has a valid target
    // even if the driver lets go first.
    void start_resumption(std::chrono::milliseconds delay) {
        auto slot = std::make_shared<std::optional<OpenResult>>();
        resume_slot_ = slot;
        resumptions_.spawn(resume_into(std::move(slot), delay, resume_handle_, s_.settings, s_.options));
    }

    // Static and with its parameters by value, so the coroutine keeps its own copies across each
    // wait and does not touch the driver. The slot is filled only once the opening has returned;
    // if the task is aborted or throws before that, it stays empty.
    static asio::awaitable<void> resume_into(std::shared_ptr<std::optional<OpenResult>> slot,
                                             std::chrono::milliseconds delay, std::optional<std::string> handle,
                                             std::shared_ptr<const GeminiSetupConfig> settings,
                                             net::ConnectOptions options) {
        auto opened = co_await resume_gemini_connection(delay, std::move(handle), std::move(settings), options);
        slot->emplace(std::move(opened));
    }

    // Takes the result of the finished resumption: a failed one is survived, retried or made the
    // session's end, and a good one replaces the current connection.
    asio::awaitable<std::optional<Ending>> on_resumption_end(std::optional<rt::TaskOutcome> outcome) {
        auto slot = std::exchange(resume_slot_, nullptr);
        // An empty slot after the task's end means that it never got a result. That is a fault of
        // the task and not an answer of the service, so it is reported as a protocol error and not
        // retried.
        if (!outcome || !outcome->ok() || !slot || !*slot) {
            const std::string why = outcome ? outcome->message() : std::string("task lost");
            co_return Ending::failed(protocol_error(fmt::format("reconnect task failed: {}", why)));
        }
        OpenResult opened = std::move(**slot);
        if (!opened) {
            ProviderError e = std::move(opened.error().error);
            if (read_side_) {
                // The connection that announced the goAway is still good: keep using it.
                log::warn(kTarget, "resume after goAway failed", {{"provider", "gemini"}, {"error", log::Display{e.display()}}});
                co_return std::nullopt;
            }
            // Missing or refused credentials would fail again in the same way, so these two kinds
            // end the session at once.
            if (e.kind != Kind::Auth && e.kind != Kind::NotConfigured && resumable() &&
                resume_attempts_ < kMaxResumeAttempts) {
                ++resume_attempts_;
                log::warn(kTarget, "resume failed; retrying", {{"provider", "gemini"}, {"error", log::Display{e.display()}}});
                // The delay grows with the count. After a lost connection the first attempt is
                // number 1 without delay; if it fails, number 2 waits 2 * kResumeBackoffStep and
                // number 3 waits three steps, as far as kMaxResumeAttempts allows. A failed
                // resumption from a goAway, not counted itself, is followed by number 1 after one
                // step.
                start_resumption(resume_attempts_ * kResumeBackoffStep);
                co_return std::nullopt;
            }
            co_return Ending::failed(std::move(e));
        }
        // The writer goes to the uplink, which closes its old side and replays its backlog on this
        // one; the reader stays here.
        auto [reader, writer] = std::move(*opened).split();
        // The uplink takes the writing side; without it the session is over.
        const bool handed = co_await rt::send_or_cancel(s_.write_sides, s_.cancel, std::move(writer));
        if (!handed) co_return Ending::normal();
        // True after a goAway, when the announcing connection still works: it is read on for
        // kOldReadSideKept so that its late messages are not lost. After a dropped connection
        // there is nothing to keep.
        if (read_side_) {
            old_read_side_.emplace(std::move(*read_side_));
            old_read_side_deadline_ = clock_.now() + kOldReadSideKept;
        }
        read_side_.emplace(std::move(reader));
        // The announcement belonged to the replaced connection; left set, it would give a later
        // failure the wrong cause and hold back the next warning. resume_attempts_ is deliberately
        // left alone until content arrives.
        reset_announced_ = false;
        log::info(kTarget, "connection resumed", {{"provider", "gemini"}});
        co_return std::nullopt;
    }

    static ProviderError protocol_error(std::string message) { return ProviderError{Kind::Protocol, std::move(message)}; }

    // ---- one message

    asio::awaitable<bool> handle_server_message(net::WsMessage& m, bool act_on_go_away) {
        std::string text;
        if (m.kind == net::WsMessage::Kind::text) {
            text = std::move(m.data);
        } else if (m.kind == net::WsMessage::Kind::binary) {
            // Binary frames carry the same JSON as text frames; their bytes are made well-formed
            // Unicode before parsing.
            text = unicode::to_well_formed(m.data);
        } else {
            co_return true;  // ping, pong
        }
        auto parsed = ServerMessage::from_json(text);
        if (!parsed) {
            // A message that cannot be parsed costs a warning but not the session.
            log::warn(kTarget, "unparseable server message", {{"provider", "gemini"}, {"error", log::Display{parsed.error()}}});
            ProviderEvent warning = ProviderEvent::Warning{fmt::format("gemini sent an unparseable message: {}", parsed.error())};
            co_return co_await rt::send_or_cancel(s_.events, s_.cancel, std::move(warning));
        }
        const ServerMessage& msg = *parsed;
        const rt::Instant now = clock_.now();
        // Reached by parsed messages only, so pings, pongs and unparseable messages do not prolong
        // the drain window.
        last_server_message_at_ = now;
        std::vector<ProviderEvent> events;

        if (const auto& update = msg.session_resumption_update) {
            // An update that is not resumable or brings no handle leaves the earlier handle in
            // place. This runs before the goAway below, so a resumption started by the same
            // message uses the newest handle.
            if (update->resumable && update->new_handle && !update->new_handle->empty()) resume_handle_ = update->new_handle;
        }
        // Content, not the mere opening, proves that a connection works. Connections that open and
        // drop again without content therefore use up the attempts instead of being resumed
        // forever.
        if (msg.server_content) resume_attempts_ = 0;
        if (msg.go_away && act_on_go_away) on_go_away(*msg.go_away, events);
        if (const auto& content = msg.server_content) on_server_content(*content, now, events);

        if (events.empty()) co_return true;
        co_return co_await rt::send_all_or_cancel(s_.events, s_.cancel, std::move(events));
    }

    // Resumes at once, while the announcing connection is still being read, so that the change
    // leaves no gap if it succeeds in time. The time left is only logged and does not delay the
    // start.
    void on_go_away(const GoAway& go_away, std::vector<ProviderEvent>& events) {
        std::optional<std::uint64_t> left;
        if (go_away.time_left) left = gemini_time_left_ms(*go_away.time_left);
        if (left) {
            log::info(kTarget, "goAway received", {{"provider", "gemini"}, {"time_left_ms", *left}});
        } else {
            log::info(kTarget, "goAway received", {{"provider", "gemini"}});
        }
        if (resumable()) {
            if (resumptions_.empty()) start_resumption(std::chrono::milliseconds(0));
        } else if (!reset_announced_) {
            // Gives the warning once per connection and lets connection_ended() name the goAway as
            // the cause.
            reset_announced_ = true;
            events.emplace_back(ProviderEvent::Warning{
                "gemini will reset the connection soon and session resumption is unavailable; the session will end"});
        }
    }

    // The order matters: the transcripts come before the audio, so the audio gets the target item
    // in progress after this message's text, and the turn is closed last, so that text and audio
    // still belong to it.
    void on_server_content(const ServerContent& content, rt::Instant now, std::vector<ProviderEvent>& events) {
        if (const auto& input = content.input_transcription) {
            if (input->language_code) {
                // Set before the text is segmented. A code that maps to no Language leaves the
                // source language as it was.
                if (auto lang = gemini_service_language(*input->language_code)) s_.segmenter.set_source_language(*lang);
            }
            append(events, s_.segmenter.segment_transcript(TranscriptKind::Source, input->text, now));
        }
        if (const auto& output = content.output_transcription) {
            append(events, s_.segmenter.segment_transcript(TranscriptKind::Target, output->text, now));
        }
        if (const auto& turn = content.model_turn) {
            for (const Part& part : turn->parts) {
                if (part.inline_data) on_audio(*part.inline_data, events);
            }
        }
        if (content.turn_complete || content.generation_complete) {
            append(events, s_.segmenter.close_target_turn(now));
        }
    }

    void on_audio(const Blob& blob, std::vector<ProviderEvent>& events) {
        // Audio without a type is taken as PCM; a type that does not start with "audio/pcm" is
        // skipped without a warning.
        if (blob.mime_type && !blob.mime_type->empty()) {
            if (!blob.mime_type->starts_with("audio/pcm")) return;
            const auto rate = gemini_mime_rate(*blob.mime_type);
            // A different rate is warned about once per session, and the samples are still passed
            // on unconverted. A type that names no rate counts as matching.
            if (rate && *rate != kOutputSampleRate && !audio_rate_warned_) {
                audio_rate_warned_ = true;
                events.emplace_back(ProviderEvent::Warning{
                    fmt::format("gemini audio is {}, expected {} Hz", *blob.mime_type, kOutputSampleRate)});
            }
        }
        // Placed after the check of the rate, so that warning can appear in a session without
        // speech output too.
        if (!s_.speech_output) return;
        auto pcm = openai::decode_output_audio(blob.data);
        if (!pcm) {
            events.emplace_back(ProviderEvent::Warning{fmt::format("gemini audio chunk is not valid base64: {}", pcm.error())});
            return;
        }
        if (pcm->empty()) return;
        events.emplace_back(ProviderEvent::Audio{s_.segmenter.target_item_in_progress(), std::move(*pcm)});
    }

    // ---- the end

    asio::awaitable<void> end(Ending ending) {
        // The receiver of the events is gone or the delivery was cut off, so the segmenter is not
        // even flushed.
        if (ending.way == Ending::Way::lost) {
            log::debug(kTarget, "stream handle dropped", {{"provider", "gemini"}});
            co_return;
        }
        std::vector<ProviderEvent> last = s_.segmenter.finish(clock_.now());
        // An error after the input has ended, such as a resumption failing during the drain
        // window, is reported as a plain close.
        if (ending.error && !input_ended_at_) {
            const std::string text = ending.error->display();
            log::warn(kTarget, "session ended with an error", {{"provider", "gemini"}, {"error", log::Display{text}}});
            // Error comes before Closed, which is the last event in both branches; here Closed
            // repeats the text of the error.
            last.emplace_back(ProviderEvent::Error{*ending.error});
            last.emplace_back(ProviderEvent::Closed{text});
        } else {
            log::info(kTarget, "session closed", {{"provider", "gemini"}});
            last.emplace_back(ProviderEvent::Closed{"closed"});
        }
        // Sent without the cancel token, since a cancelled token may be the very reason for the
        // end.
        co_await rt::send_final(s_.events, std::move(last), clock_);
    }

    // Must stay the first member: clock_ refers to the clock that its options point to, and the
    // constructor reads both in this order.
    GeminiSessionState s_;
    rt::RuntimeClock& clock_;
    rt::TaskSet resumptions_;                                  // at most one resumption
    std::shared_ptr<std::optional<OpenResult>> resume_slot_;  // the running resumption's result
    std::optional<net::WsReader> read_side_;                  // the connection in use
    std::optional<net::WsReader> old_read_side_;              // read for 3 s after a resumption
    std::optional<rt::Instant> old_read_side_deadline_;
    rt::MpscSender<net::WsIncoming> idle_tx_;                 // keeps idle_rx_ open
    rt::MpscReceiver<net::WsIncoming> idle_rx_;
    std::optional<std::string> resume_handle_;                // the latest non-empty handle
    rt::Instant last_server_message_at_;
    std::optional<rt::Instant> input_ended_at_;               // the drain window's start
    std::uint32_t resume_attempts_ = 0;                       // since the last server content
    bool audio_rate_warned_ = false;
    bool signals_open_ = true;
    bool reset_announced_ = false;
};

}  // namespace

GeminiSessionState::GeminiSessionState(std::string session_id, bool speech_output,
                                       std::shared_ptr<const GeminiSetupConfig> settings, net::WsReader read_side,
                                       rt::MpscSender<ProviderEvent> events, rt::MpscSender<net::WsWriter> write_sides,
                                       rt::MpscReceiver<UplinkSignal> signals, rt::CancellationToken cancel,
                                       net::ConnectOptions options)
    : segmenter(std::move(session_id)),
      speech_output(speech_output),
      settings(std::move(settings)),
      read_side(std::move(read_side)),
      events(std::move(events)),
      write_sides(std::move(write_sides)),
      signals(std::move(signals)),
      cancel(std::move(cancel)),
      options(std::move(options)) {
    // this-> is needed because the parameter of the same name hides the member and has been moved
    // from. Driver dereferences the clock without a check.
    if (this->options.clock == nullptr) this->options.clock = &rt::steady_runtime_clock();
}

// The driver lives in this coroutine's frame, so the references it holds to its own queues stay
// valid until run() has finished.
asio::awaitable<void> run_gemini_session(GeminiSessionState state) {
    Driver driver(std::move(state), co_await asio::this_coro::executor);
    co_await driver.run();
}

std::optional<Language> gemini_service_language(std::string_view code) {
    const std::string c = detail::ascii_lower(unicode::trim(code));
    // Tested before the primary subtag, which would turn these codes into Zh: "zh-HK" is lowered
    // to "zh-hk" and gives Yue, while "zh-TW" falls through and gives Zh.
    if (c == "yue" || c.starts_with("yue-") || c == "zh-yue" || c == "zh-hk") return Language::Yue;
    // "pt-BR" becomes "pt". Without a separator find_first_of gives npos and substr keeps the
    // whole code. The view points into c.
    const std::string_view primary = std::string_view(c).substr(0, c.find_first_of("-_"));
    if (primary == "cmn" || primary == "zh") return Language::Zh;
    // "in" is the former ISO 639 code for Indonesian, still sent by some software.
    if (primary == "id" || primary == "in") return Language::Id;
    static constexpr std::array<Language, 12> kDirect = {Language::En, Language::Ja, Language::Ko, Language::Es,
                                                         Language::Fr, Language::De, Language::Pt, Language::Ru,
                                                         Language::Vi, Language::Th, Language::Ar, Language::It};
    for (const Language lang : kDirect) {
        if (language_code(lang) == primary) return lang;
    }
    return std::nullopt;
}

// Reads a duration in seconds and gives whole milliseconds, rounded down: "12.5s" gives 12500.
// "500ms" also ends in 's', but the 'm' left over makes the parse stop early, and the result is
// nullopt.
std::optional<std::uint64_t> gemini_time_left_ms(std::string_view text) {
    text = unicode::trim(text);
    if (!text.ends_with('s')) return std::nullopt;
    text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // A plain decimal number: digits, at most one point, an optional exponent; no sign
    // but an optional '+', no hexadecimal, no "inf" or "nan".
    std::string_view digits = text;
    // std::from_chars takes a leading '-' but no '+', so one '+' is removed by hand. The check
    // after it refuses a second sign, as in "+-3s".
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    double seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds,
                                           std::chars_format::general);
    // The whole text must have been used, and a number too large for a double is reported through
    // ec.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    // from_chars accepts "inf" and "nan", so they are refused here. The bound is 2 to the power of
    // 64, the first value that no longer fits the result type.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 18446744073709551616.0) return std::nullopt;
    const double ms = std::floor(seconds * 1000.0);
    // Seconds within the bound can still exceed it once multiplied: "1e17s" is 1e20 ms and gives
    // the maximum, as converting such a double to the integer would be undefined.
    if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

// Goes through the pieces between semicolons and gives the first valid rate:
// "audio/pcm;rate=24000" skips "audio/pcm" and gives 24000.
std::optional<std::uint32_t> gemini_mime_rate(std::string_view mime_type) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = mime_type.find(';', start);
        std::string_view piece = unicode::trim(mime_type.substr(start, semi == std::string_view::npos ? semi : semi - start));
        if (piece.starts_with("rate=")) {
            piece.remove_prefix(5);
            if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
            std::uint32_t rate = 0;
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), rate);
            // A rate that is empty, has trailing characters or overflows 32 bits does not end the
            // search; the next piece is tried.
            if (!piece.empty() && ec == std::errc{} && end == piece.data() + piece.size()) return rate;
        }
        if (semi == std::string_view::npos) return std::nullopt;
        // After a trailing semicolon start equals the length, which substr allows; the piece is
        // then empty and the loop ends at the test above.
        start = semi + 1;
    }
}

}  // namespace qx::providers::gemini
