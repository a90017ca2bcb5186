#pragma once

// The session half of CommandEngine for fakes that have no session: starts are refused,
// everything else does nothing and succeeds.

#include <expected>
#include <string>

#include "qx/desktop/command_engine.hpp"

namespace qx::desktop::test {

class NoSessionEngine : public CommandEngine {
public:
    boost::asio::awaitable<std::expected<engine::SessionSnapshot, AppError>> start_session(
        engine::StartSessionRequest) override {
        co_return std::unexpected(AppError::internal("no session here"));
    }
    boost::asio::awaitable<std::expected<void, AppError>> stop_session() override { co_return Done(); }
    std::expected<void, AppError> set_paused(engine::SessionStatus) override { return {}; }
    void set_channel(const engine::ChannelUpdate&) override {}
    boost::asio::awaitable<std::expected<void, AppError>> set_languages(LanguagePair) override { co_return Done(); }
    boost::asio::awaitable<std::expected<void, AppError>> run_alert_action(std::string, engine::AlertAction) override {
        co_return Done();
    }

private:
    using Done = std::expected<void, AppError>;
};

}  // namespace qx::desktop::test
