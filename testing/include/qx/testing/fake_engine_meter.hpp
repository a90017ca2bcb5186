#pragma once

// An EngineMeter for tests: records opens, usage changes and closes; answers with the
// results the test sets; keeps the notice sender of the open metered session so that
// the test can deliver stop requests. A close can be held, like one waiting on a server
// that does not answer, until the test releases it.
//
//     auto meter = std::make_shared<qx::testing::FakeEngineMeter>();
//     meter->fail_set_desired(qx::AppError{"account.signed_out", "signed out"});
//     meter->send_notice(qx::AppError{"app.update_required", "update"});

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/engine/engine_meter.hpp"
#include "qx/rt/watch.hpp"

namespace qx::testing {

class FakeEngineMeter final : public engine::EngineMeter {
public:
    struct Opened {
        std::string session_id;
        std::string app_label;
        LanguagePair languages;
        engine::UsageMode initial = engine::UsageMode::None;
        std::size_t closed_before = 0;  // closes finished when this open came
        friend bool operator==(const Opened&, const Opened&) = default;
    };

    // Makes later opens fail with `error` (none: succeed).
    void fail_open(std::optional<AppError> error) {
        std::lock_guard lock(mutex_);
        open_error_ = std::move(error);
    }
    // Makes later usage changes fail with `error` (none: succeed).
    void fail_set_desired(std::optional<AppError> error) {
        std::lock_guard lock(mutex_);
        desired_error_ = std::move(error);
    }

    // Releases the held closes when it goes, so that a test failing while they are
    // held does not leave its session's stop waiting for ever.
    class [[nodiscard]] CloseHold {
    public:
        explicit CloseHold(FakeEngineMeter& meter) : meter_(&meter) {}
        CloseHold(const CloseHold&) = delete;
        CloseHold& operator=(const CloseHold&) = delete;
        ~CloseHold() { meter_->release_close(); }

    private:
        FakeEngineMeter* meter_;
    };

    // Makes later closes wait until release_close (or until the hold goes).
    CloseHold hold_close() {
        std::lock_guard lock(mutex_);
        auto [tx, rx] = rt::Watch<bool>::channel(false);
        release_ = std::move(tx);
        held_ = std::move(rx);
        return CloseHold(*this);
    }
    // Lets the held closes, and later ones, finish.
    void release_close() {
        std::optional<rt::WatchSender<bool>> release;
        {
            std::lock_guard lock(mutex_);
            release = std::exchange(release_, std::nullopt);
            held_.reset();
        }
        if (release) release->send(true);
    }

    [[nodiscard]] std::vector<Opened> opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    [[nodiscard]] std::vector<engine::UsageMode> desired() const {
        std::lock_guard lock(mutex_);
        return desired_;
    }
    // Closes begun, and closes finished.
    [[nodiscard]] std::size_t closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    [[nodiscard]] std::size_t closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // The session ids the closes named, in the order they began.
    [[nodiscard]] std::vector<std::string> closed_ids() const {
        std::lock_guard lock(mutex_);
        return closed_ids_;
    }

    // Puts a stop request on the open metered session's notice queue; false when no
    // session is open or the queue is closed.
    bool send_notice(AppError notice) {
        std::lock_guard lock(mutex_);
        if (!notices_) return false;
        return notices_->try_send(std::move(notice)).has_value();
    }
    // Drops the notice sender, closing the queue for the engine.
    void drop_notices() {
        std::lock_guard lock(mutex_);
        notices_.reset();
    }

    [[nodiscard]] std::string debug() const override { return "FakeEngineMeter"; }

    boost::asio::awaitable<std::expected<void, AppError>> open(std::string session_id, std::string app_label,
                                                               LanguagePair languages, engine::UsageMode initial,
                                                               rt::MpscSender<AppError> notices) override {
        std::expected<void, AppError> result;
        {
            std::lock_guard lock(mutex_);
            opens_.push_back(Opened{std::move(session_id), std::move(app_label), languages, initial, closed_});
            if (open_error_) {
                result = std::unexpected(*open_error_);
            } else {
                notices_ = std::move(notices);
            }
        }
        co_return result;
    }

    boost::asio::awaitable<std::expected<void, AppError>> set_desired(engine::UsageMode mode) override {
        std::expected<void, AppError> result;
        {
            std::lock_guard lock(mutex_);
            desired_.push_back(mode);
            if (desired_error_) result = std::unexpected(*desired_error_);
        }
        co_return result;
    }

    // Counts the close and records the id it names; like the real meter, it ends only
    // the session opened with that id (a late close leaves a newer session's queue).
    boost::asio::awaitable<void> close(std::string session_id) override {
        std::optional<rt::MpscSender<AppError>> dropped;  // released after the lock
        std::optional<rt::WatchReceiver<bool>> held;
        {
            std::lock_guard lock(mutex_);
            ++closes_;
            closed_ids_.push_back(session_id);
            held = held_;
        }
        if (held) {
            while (!held->borrow()) {
                if (!co_await held->changed()) break;
            }
        }
        {
            std::lock_guard lock(mutex_);
            ++closed_;
            if (!opens_.empty() && opens_.back().session_id == session_id) dropped = std::exchange(notices_, std::nullopt);
        }
    }

private:
    mutable std::mutex mutex_;
    std::optional<AppError> open_error_;                // guarded by mutex_
    std::optional<AppError> desired_error_;             // guarded by mutex_
    std::vector<Opened> opens_;                         // guarded by mutex_
    std::vector<engine::UsageMode> desired_;            // guarded by mutex_
    std::size_t closes_ = 0;                            // guarded by mutex_
    std::size_t closed_ = 0;                            // guarded by mutex_
    std::vector<std::string> closed_ids_;               // guarded by mutex_
    std::optional<rt::WatchSender<bool>> release_;      // while closes are held; guarded by mutex_
    std::optional<rt::WatchReceiver<bool>> held_;       // guarded by mutex_
    std::optional<rt::MpscSender<AppError>> notices_;   // of the open session; guarded by mutex_
};

}  // namespace qx::testing
