#pragma once

#include <filesystem>
#include <string>

#include "qx/providers/aoq_connector.hpp"

namespace qx::aoq {

// The RTC connector over the bridge, created once by the desktop shell after the SDK has
// been loaded. Opens one session at a time (the SDK engine is a singleton): a second
// connect while a MacLink lives fails with Unsupported.
//
//   auto connector = std::make_shared<MacAoq>(data_dir / "aoq");
//   net_config.aoq = connector;
class MacAoq final : public providers::AoqConnector {
public:
    // `work_dir`: the folder the SDK may write to; created when missing.
    explicit MacAoq(std::filesystem::path work_dir) : work_dir_(std::move(work_dir)) {}

    // "MacAoq { work_dir: \"/path\" }".
    [[nodiscard]] std::string debug() const override;

    // Checks the request, then starts connecting through the bridge; events of the
    // session arrive on `events` until the link is dropped.
    std::expected<std::unique_ptr<providers::AoqLink>, providers::ProviderError> connect(
        const providers::AoqConnectRequest& request, rt::MpscSender<providers::AoqEvent> events) override;

private:
    std::filesystem::path work_dir_;
};

}  // namespace qx::aoq
