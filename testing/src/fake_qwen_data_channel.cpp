/*
 * Scripts the server side of a Qwen data channel without a network: the caller passes in each
 * client text and gets back the texts to deliver. on_open() begins a handshake, and
 * on_client_message() records the text, answers it and flushes what after_handshake() and push()
 * have queued. One mutex guards the shared state, and wait_until() lets a test block until that
 * state meets a condition.
 */
#include "qx/testing/fake_qwen_data_channel.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "qwen_session_events.hpp"

namespace qx::testing {

FakeQwenDataChannel::FakeQwenDataChannel(FakeQwenPeerOptions options) : options_(std::move(options)) {}

std::vector<std::string> FakeQwenDataChannel::on_open() {
    std::lock_guard lock(mutex_);
    confirmed_ = false;  // a new connection has its own handshake
    return {detail::qwen_session_event("session.created", options_.created_id)};
}

void FakeQwenDataChannel::append_sends(std::vector<std::string>& out, const std::vector<FakeQwenPeerAction>& steps) {
    for (const auto& step : steps) {
        // Steps of other kinds are dropped, since the only result here is a list of texts.
        if (step.kind == WsScriptStep::Kind::text) out.push_back(step.text);
    }
}

std::vector<std::string> FakeQwenDataChannel::on_client_message(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    const std::string type =
        j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(text);
        if (type == "session.update") {
            updates_.emplace_back(text);
            // Only the first update after on_open() is confirmed. In silent mode the flag stays
            // false and the handshake steps stay queued.
            if (!confirmed_ && !options_.silent_after_update) {
                confirmed_ = true;
                out.push_back(options_.instead_of_updated
                                  ? *options_.instead_of_updated
                                  : detail::qwen_session_event("session.updated", options_.updated_id));
                // The exchange empties the queue, so a later connection replays only steps added
                // since.
                append_sends(out, std::exchange(handshake_steps_, {}));
            }
        } else if (type == "session.finish") {
            ++finishes_;
            if (options_.answer_finish) out.emplace_back(R"({"type":"session.finished"})");
        }
        // Pushed steps go out with the next client message of any type, after its own answer. With
        // A pushed before the first session.update, the result is session.updated, the handshake
        // steps, then A.
        std::vector<FakeQwenPeerAction> next(pending_.begin(), pending_.end());
        pending_.clear();
        append_sends(out, next);
    }
    // Called after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
    return out;
}

void FakeQwenDataChannel::after_handshake(std::vector<FakeQwenPeerAction> actions) {
    std::lock_guard lock(mutex_);
    handshake_steps_.insert(handshake_steps_.end(), actions.begin(), actions.end());
}

void FakeQwenDataChannel::push(std::vector<FakeQwenPeerAction> actions) {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), actions.begin(), actions.end());
}

std::vector<std::string> FakeQwenDataChannel::client_messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> FakeQwenDataChannel::session_updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

std::size_t FakeQwenDataChannel::finishes() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

bool FakeQwenDataChannel::wait_until(const std::function<bool(const FakeQwenDataChannel&)>& pred,
                                     std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (true) {
        // The predicate calls accessors that lock mutex_ themselves, so holding it here would
        // deadlock.
        lock.unlock();
        if (pred(*this)) return true;
        lock.lock();
        // Any earlier wake-up, spurious or not, loops back to the predicate. At the deadline it
        // gets one last check, so a change that arrives just in time still counts.
        if (cv_.wait_until(lock, end) == std::cv_status::timeout) {
            lock.unlock();
            return pred(*this);
        }
    }
}

}  // namespace qx::testing
