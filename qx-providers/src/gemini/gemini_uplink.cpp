// The sending half of a Gemini session: audio in 100 ms chunks, the ends of the audio
// stream, and the backlog that carries unsent messages over to the next connection.

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qx/base64.hpp"
#include "qx/log.hpp"
#include "qx/providers/gemini/gemini_session.hpp"
#include "qx/rt/select.hpp"
#include "qx/rt/session_tasks.hpp"
#include "qx/rt/sleep.hpp"
#include "qx/rt/timeout.hpp"
#include "qx/rt/unless_cancelled.hpp"
#include "qx/providers/ws_session.hpp"

namespace qx::providers::gemini {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
// A message built once; the connection and the backlog share it rather than copy it.
using SharedText = std::shared_ptr<const std::string>;

constexpr std::string_view kTarget = "qx_providers::gemini::session";

class Uplink {
public:
    explicit Uplink(GeminiUplinkIo io) : io_(std::move(io)), clock_(*io_.clock), write_side_(std::move(io_.writer)) {
        pending_.reserve(kPendingCapacity);
    }

    asio::awaitable<void> run() {
        for (;;) {
            std::optional<rt::Instant> pause_at;
            if (last_audio_at_) pause_at = *last_audio_at_ + kPauseLimit;
            auto r = co_await rt::select(rt::biased, rt::on_cancel(io_.cancel),
                                         rt::only_if(write_sides_open_, rt::on_recv(io_.write_sides)),
                                         rt::only_if(control_open_, rt::on_recv(io_.control)), rt::on_recv(io_.audio),
                                         rt::on_deadline(clock_, pause_at));
            switch (r.index()) {
                case 0: co_await close(); co_return;
                case 1: {
                    auto& side = std::get<1>(r);
                    if (side) {
                        co_await install(std::move(*side));
                    } else {
                        write_sides_open_ = false;  // the driver has ended
                    }
                    break;
                }
                case 2: {
                    auto& item = std::get<2>(r);
                    if (!item) {
                        control_open_ = false;
                        break;
                    }
                    if (std::holds_alternative<ProviderControl::UpdateGlossary>(item->value)) {
                        log::debug(kTarget, "glossary update ignored (unsupported)", {{"provider", "gemini"}});
                    } else if (std::holds_alternative<ProviderControl::Flush>(item->value)) {
                        co_await end_utterance();
                    } else if (std::holds_alternative<ProviderControl::ConnectionLost>(item->value)) {
                        co_await signal(UplinkSignal::ConnectionLost);
                    } else {
                        co_await finish();
                        co_return;
                    }
                    break;
                }
                case 3: {
                    auto& audio = std::get<3>(r);
                    if (!audio) {  // the engine dropped its sending end
                        co_await finish();
                        co_return;
                    }
                    co_await push_audio(*audio);
                    last_audio_at_ = clock_.now();
                    break;
                }
                case 4:
                    co_await end_audio_stream();
                    last_audio_at_.reset();
                    break;
            }
        }
    }

private:
    enum class Sent { ok, failed, cancelled };

    // Writes one text message on the current side and waits until it is flushed; a
    // failure is logged unless the message is a replayed one. The side shares the text
    // with the backlog, which may need it again after a failed write.
    asio::awaitable<Sent> write(const SharedText& text, bool replay = false) {
        auto send = write_side_->send_text(text);
        auto sent = co_await rt::unless_cancelled(io_.cancel, std::move(send));
        if (!sent) co_return Sent::cancelled;
        if (!*sent && replay) co_return Sent::failed;
        if (!*sent) {
            log::debug(kTarget, "write failed; buffering audio",
                       {{"provider", "gemini"}, {"error", log::Display{ProviderError::from_ws(sent->error()).display()}}});
            co_return Sent::failed;
        }
        co_return Sent::ok;
    }

    // Sends the message, or keeps it for the next connection.
    asio::awaitable<void> send_or_buffer(SharedText message, std::size_t count) {
        if (write_side_) {
            const Sent sent = co_await write(message);
            if (sent == Sent::ok) co_return;
            // A cancelled write leaves the side usable for the close message; the
            // session is ending, so what is kept here is dropped with it.
            if (sent == Sent::failed) write_side_.reset();
        }
        backlog_.emplace_back(std::move(message), count);
        backlog_bytes_ += count;
        if (backlog_bytes_ <= kBacklogLimit) co_return;
        backlog_bytes_ -= backlog_.front().second;
        backlog_.pop_front();
        if (!backlog_warned_) {
            backlog_warned_ = true;
            log::warn(kTarget, "reconnect backlog full; dropping oldest audio", {{"provider", "gemini"}});
        }
        while (backlog_bytes_ > kBacklogLimit && !backlog_.empty()) {
            backlog_bytes_ -= backlog_.front().second;
            backlog_.pop_front();
        }
    }

    // The message of one chunk of audio, or of the end of the audio stream (no chunk);
    // nullopt, logged, when it cannot be encoded.
    static std::optional<std::string> input_message(std::optional<std::span<const std::uint8_t>> chunk) {
        RealtimeInput input;
        if (chunk) {
            input.audio = Blob{std::string(kInputMimeType), base64::encode(*chunk)};
        } else {
            input.audio_stream_end = true;
        }
        const ClientMessage message{std::move(input)};
        auto text = message.to_json();
        if (!text) {
            log::warn(kTarget, chunk ? "cannot encode audio" : "cannot encode stream end",
                      {{"provider", "gemini"}, {"error", log::Display{text.error()}}});
            return std::nullopt;
        }
        return std::move(*text);
    }

    asio::awaitable<void> send_audio_chunk(std::span<const std::uint8_t> chunk) {
        auto text = input_message(chunk);
        if (!text) co_return;
        SharedText shared = std::make_shared<const std::string>(std::move(*text));
        co_await send_or_buffer(std::move(shared), chunk.size());
    }

    // Appends the bytes to pending and sends every full chunk.
    asio::awaitable<void> push_audio(const Bytes& bytes) {
        stream_ended_ = false;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        if (pending_.size() < kChunkBytes) co_return;
        std::size_t taken = 0;
        while (pending_.size() - taken >= kChunkBytes) {
            const Bytes chunk(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                              pending_.begin() + static_cast<std::ptrdiff_t>(taken + kChunkBytes));
            taken += kChunkBytes;
            co_await send_audio_chunk(chunk);
        }
        pending_ = Bytes(pending_.begin() + static_cast<std::ptrdiff_t>(taken), pending_.end());
    }

    // What is pending as one short chunk (an odd last byte dropped), then audioStreamEnd.
    asio::awaitable<void> end_audio_stream() {
        stream_ended_ = true;
        if (pending_.size() % 2 != 0) pending_.pop_back();
        if (!pending_.empty()) {
            const Bytes rest = std::exchange(pending_, Bytes{});
            co_await send_audio_chunk(rest);
        }
        auto text = input_message(std::nullopt);
        if (!text) co_return;
        SharedText shared = std::make_shared<const std::string>(std::move(*text));
        co_await send_or_buffer(std::move(shared), 0);
    }

    // The end of an audio stream still open as the session ends (its token cut the
    // finish off): audioStreamEnd, written within kWsLastWordLimit and not for the
    // token, ahead of the close message (with the close it fits in the supervisor's
    // grace; the part of a chunk still pending is dropped).
    asio::awaitable<void> end_audio_stream_as_last_word() {
        if (stream_ended_ || !write_side_) co_return;
        stream_ended_ = true;
        pending_.clear();
        if (auto text = input_message(std::nullopt)) {
            (void)co_await write_last_word(*write_side_, clock_, std::move(*text));
        }
    }

    // The audio already waiting in the queue, without waiting for more.
    asio::awaitable<void> take_waiting_audio() {
        for (;;) {
            auto next = io_.audio.try_recv();
            if (!next) co_return;
            co_await push_audio(*next);
        }
    }

    asio::awaitable<void> signal(UplinkSignal s) {
        // Dropped when the driver is gone or the session ends meanwhile.
        (void)co_await rt::send_or_cancel(io_.signals, io_.cancel, s);
    }

    asio::awaitable<void> end_utterance() {
        co_await take_waiting_audio();
        co_await end_audio_stream();
        last_audio_at_.reset();
        co_await signal(UplinkSignal::UtteranceEnded);
    }

    // The end of the input: the rest of the audio, the end of the stream, and the
    // driver's drain window (bounded here too); then the close.
    asio::awaitable<void> finish() {
        if (!io_.cancel.is_cancelled()) {
            co_await take_waiting_audio();
            co_await end_audio_stream();
            co_await signal(UplinkSignal::InputEnded);
            co_await rt::select(rt::biased, rt::on_cancel(io_.cancel), rt::on_sleep(clock_, kFinishWait));
        }
        co_await close();
    }

    // The close message 1000 "client closed" and the closing handshake, 300 ms at most
    // together; failures do not matter, the side is dropped either way.
    asio::awaitable<void> close_side(net::WsWriter side) {
        auto closing = side.close(1000, "client closed", kWsCloseLimit);
        (void)co_await rt::timeout(clock_, kWsCloseLimit, std::move(closing));
    }

    asio::awaitable<void> close() {
        co_await end_audio_stream_as_last_word();
        if (auto side = std::exchange(write_side_, std::nullopt)) co_await close_side(std::move(*side));
    }

    // A new connection from the driver: the old side (after a goAway) is closed, and
    // the backlog goes out first, oldest first.
    asio::awaitable<void> install(net::WsWriter side) {
        auto old = std::exchange(write_side_, std::move(side));
        if (old) co_await close_side(std::move(*old));
        while (!backlog_.empty()) {
            auto [message, count] = std::move(backlog_.front());
            backlog_.pop_front();
            backlog_bytes_ -= count;
            Sent sent = Sent::failed;
            if (write_side_) sent = co_await write(message, true);
            if (sent != Sent::ok) {
                // Back to the front; the next side starts again from here.
                if (sent == Sent::failed) write_side_.reset();
                backlog_.emplace_front(std::move(message), count);
                backlog_bytes_ += count;
                co_return;
            }
        }
        backlog_warned_ = false;
    }

    GeminiUplinkIo io_;
    rt::RuntimeClock& clock_;
    std::optional<net::WsWriter> write_side_;                // absent while no connection is usable
    std::deque<std::pair<SharedText, std::size_t>> backlog_;  // (message, PCM bytes), oldest first
    std::size_t backlog_bytes_ = 0;                           // sum of the backlog's counts, <= 320000
    bool backlog_warned_ = false;                             // since the backlog was last emptied
    Bytes pending_;                                           // < 3200 bytes after each push
    std::optional<rt::Instant> last_audio_at_;                // the pause timer runs from here
    bool control_open_ = true;
    bool write_sides_open_ = true;
    bool stream_ended_ = true;  // no audio sent since the audio stream's last end
};

}  // namespace

asio::awaitable<void> run_gemini_uplink(GeminiUplinkIo io) {
    Uplink uplink(std::move(io));
    co_await uplink.run();
}

}  // namespace qx::providers::gemini
