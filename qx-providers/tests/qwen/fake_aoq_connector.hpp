#pragma once

// An in-process RTC connector for the Qwen RTC tests: links that record what the session
// pushes and sends, and a data channel answered by a FakeQwenDataChannel. Events the
// test emits reach the link's event queue at once; dropping the link closes that queue,
// as the bridge's link does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/providers/aoq_connector.hpp"
#include "qx/testing/fake_qwen_data_channel.hpp"

namespace qx::providers::qwen::testing {

// What the connector and its links share with the test (one test thread, the io thread
// and the blocking pool's release touch it, hence the lock).
struct FakeAoqWorld {
    mutable std::mutex mutex;
    std::optional<rt::MpscSender<AoqEvent>> events;  // guarded by mutex; while a link lives
    std::vector<AoqConnectRequest> requests;         // guarded by mutex
    std::vector<std::vector<std::int16_t>> pushes;   // guarded by mutex
    std::vector<std::string> sent;                   // guarded by mutex
    std::vector<std::int16_t> playback;              // guarded by mutex
    std::optional<ProviderError> connect_error;      // guarded by mutex
    std::optional<ProviderError> start_error;        // guarded by mutex
    std::optional<ProviderError> push_error;         // guarded by mutex
    std::optional<ProviderError> send_error;         // guarded by mutex
    std::vector<AoqEvent> before_greeting;           // guarded by mutex; emitted at connect
    bool greet = true;                               // guarded by mutex; "session.created" at connect
    int starts = 0;                                  // guarded by mutex
    int links_alive = 0;                             // guarded by mutex
    qx::testing::FakeQwenDataChannel* service = nullptr;  // set before use

    void emit(AoqEvent event) {
        std::lock_guard lock(mutex);
        if (events) (void)events->try_send(std::move(event));
    }
    void emit_data(const std::string& text) { emit(AoqEvent{AoqEvent::Data{{text.begin(), text.end()}}}); }
    template <class T>
    T read(T FakeAoqWorld::*field) const {
        std::lock_guard lock(mutex);
        return this->*field;
    }
};

class FakeAoqLink final : public AoqLink {
public:
    explicit FakeAoqLink(std::shared_ptr<FakeAoqWorld> world) : world_(std::move(world)) {}
    ~FakeAoqLink() override {
        std::lock_guard lock(world_->mutex);
        world_->events.reset();
        --world_->links_alive;
    }
    [[nodiscard]] std::string debug() const override { return "FakeAoqLink"; }
    std::expected<void, ProviderError> start_audio() override {
        std::lock_guard lock(world_->mutex);
        ++world_->starts;
        if (world_->start_error) return std::unexpected(*world_->start_error);
        return {};
    }
    std::expected<void, ProviderError> push_pcm(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(world_->mutex);
        world_->pushes.emplace_back(samples.begin(), samples.end());
        if (world_->push_error) return std::unexpected(*world_->push_error);
        return {};
    }
    std::expected<void, ProviderError> send_data(std::span<const std::uint8_t> bytes) override {
        std::string text(bytes.begin(), bytes.end());
        {
            std::lock_guard lock(world_->mutex);
            world_->sent.push_back(text);
            if (world_->send_error) return std::unexpected(*world_->send_error);
        }
        for (const auto& reply : world_->service->on_client_message(text)) world_->emit_data(reply);
        return {};
    }
    void take_playback(std::vector<std::int16_t>& out) override {
        std::lock_guard lock(world_->mutex);
        out.insert(out.end(), world_->playback.begin(), world_->playback.end());
        world_->playback.clear();
    }

private:
    std::shared_ptr<FakeAoqWorld> world_;
};

class FakeAoqConnector final : public AoqConnector {
public:
    explicit FakeAoqConnector(std::shared_ptr<FakeAoqWorld> world) : world_(std::move(world)) {}
    [[nodiscard]] std::string debug() const override { return "FakeAoqConnector"; }
    std::expected<std::unique_ptr<AoqLink>, ProviderError> connect(const AoqConnectRequest& request,
                                                                   rt::MpscSender<AoqEvent> events) override {
        bool greet = false;
        {
            std::lock_guard lock(world_->mutex);
            world_->requests.push_back(request);
            if (world_->connect_error) return std::unexpected(*world_->connect_error);
            world_->events = std::move(events);
            ++world_->links_alive;
            for (auto& e : world_->before_greeting) (void)world_->events->try_send(e);
            greet = world_->greet;
        }
        auto link = std::make_unique<FakeAoqLink>(world_);
        if (greet) {
            for (const auto& text : world_->service->on_open()) world_->emit_data(text);
        }
        return link;
    }

private:
    std::shared_ptr<FakeAoqWorld> world_;
};

}  // namespace qx::providers::qwen::testing
