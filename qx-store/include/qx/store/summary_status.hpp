#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/store/summary_state.hpp"

namespace qx::store {

// Where a meeting's summary stands, as the summary commands show it. JSON keys in
// this order: state, error, synced, offline, otherAccount, uploading.
struct SummaryStatus {
    SummaryState state = SummaryState::None;
    std::optional<std::string> error;   // the server's last summary error
    bool synced = false;                // the meeting belongs to an account
    bool offline = false;               // set by the summary commands
    bool other_account = false;         // it belongs to an account other than the signed-in user's
    bool uploading = false;             // it is the user's and something of it still awaits upload

    friend bool operator==(const SummaryStatus&, const SummaryStatus&) = default;
};

void to_json(nlohmann::ordered_json& j, const SummaryStatus& value);

}  // namespace qx::store
