#pragma once

// A ManagedCredentials for tests: answers the results the test sets (by default a
// Network error "no live metering session") and records which streams asked.

#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/providers/managed_credentials.hpp"

namespace qx::testing {

class FakeManagedCredentials final : public providers::ManagedCredentials {
public:
    using WsResult = std::expected<providers::WsCredentials, providers::ProviderError>;
    using AoqResult = std::expected<providers::AoqConnectRequest, providers::ProviderError>;

    void set_ws(WsResult result) {
        std::lock_guard lock(mutex_);
        ws_ = std::move(result);
    }
    // The result for one stream only, ahead of set_ws's.
    void set_ws_for(Channel stream, WsResult result) {
        std::lock_guard lock(mutex_);
        (stream == Channel::Me ? ws_me_ : ws_them_) = std::move(result);
    }
    // A result for the stream's next request only, ahead of the others; several are
    // answered in the order queued.
    void queue_ws_for(Channel stream, WsResult result) {
        std::lock_guard lock(mutex_);
        (stream == Channel::Me ? queued_me_ : queued_them_).push_back(std::move(result));
    }
    void set_aoq(AoqResult result) {
        std::lock_guard lock(mutex_);
        aoq_ = std::move(result);
    }

    // The streams of the WebSocket and RTC requests, in order.
    [[nodiscard]] std::vector<Channel> ws_requests() const {
        std::lock_guard lock(mutex_);
        return ws_requests_;
    }
    [[nodiscard]] std::vector<Channel> aoq_requests() const {
        std::lock_guard lock(mutex_);
        return aoq_requests_;
    }

    // The metered session it issues for now (none: not live).
    void set_issuing_session(std::optional<std::string> session) {
        std::lock_guard lock(mutex_);
        issuing_ = std::move(session);
    }
    [[nodiscard]] std::optional<std::string> issuing_session() const override {
        std::lock_guard lock(mutex_);
        return issuing_;
    }

    [[nodiscard]] std::string debug() const override { return "FakeManagedCredentials"; }

    boost::asio::awaitable<WsResult> ws_credentials(Channel stream) override {
        WsResult result = take_ws(stream);
        co_return result;
    }

    boost::asio::awaitable<AoqResult> aoq_credentials(Channel stream) override {
        AoqResult result = take_aoq(stream);
        co_return result;
    }

private:
    std::optional<std::string> issuing_ = std::string("ms-fake");  // guarded by mutex_
    static providers::ProviderError not_live() {
        return providers::ProviderError{providers::ProviderError::Kind::Network, "no live metering session"};
    }
    WsResult take_ws(Channel stream) {
        std::lock_guard lock(mutex_);
        ws_requests_.push_back(stream);
        auto& queued = stream == Channel::Me ? queued_me_ : queued_them_;
        if (!queued.empty()) {
            WsResult next = std::move(queued.front());
            queued.pop_front();
            return next;
        }
        const auto& own = stream == Channel::Me ? ws_me_ : ws_them_;
        return own ? *own : ws_;
    }
    AoqResult take_aoq(Channel stream) {
        std::lock_guard lock(mutex_);
        aoq_requests_.push_back(stream);
        return aoq_;
    }

    mutable std::mutex mutex_;
    WsResult ws_ = std::unexpected(not_live());    // guarded by mutex_
    AoqResult aoq_ = std::unexpected(not_live());  // guarded by mutex_
    std::optional<WsResult> ws_them_;              // guarded by mutex_
    std::optional<WsResult> ws_me_;                // guarded by mutex_
    std::deque<WsResult> queued_them_;             // guarded by mutex_
    std::deque<WsResult> queued_me_;               // guarded by mutex_
    std::vector<Channel> ws_requests_;             // guarded by mutex_
    std::vector<Channel> aoq_requests_;            // guarded by mutex_
};

}  // namespace qx::testing
