#pragma once

#include <optional>

#include "qx/model/meeting_recap.hpp"
#include "qx/store/meeting_list_item.hpp"
#include "store_impl.hpp"

namespace qx::store {

// Reads a history entry from a row whose columns 0..7 are id, the displayed title,
// app_name, started_at, duration_ms, languages, speaker_count and recap, and whose
// columns state_col..state_col+2 are the sync-state columns. The parsed recap is
// handed back through `recap` when asked for.
StoreResult<MeetingListItem> read_list_item(const db::Statement& st, int state_col,
                                            std::optional<MeetingRecap>* recap = nullptr);

}  // namespace qx::store
