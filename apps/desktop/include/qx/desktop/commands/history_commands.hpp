#pragma once

// The meeting-history, export and action-item commands: list_meetings, get_meeting,
// list_meeting_segments, delete_meeting, export_meeting, list_open_action_items and
// set_action_item_done. Each reads or changes the local store on the blocking pool
// and nothing else (no session, no server, no event).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/desktop/commands/command_args.hpp"

namespace qx::desktop {

class CommandDispatcher;

struct MeetingListQuery {
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
    std::optional<std::string> search;
};

struct SegmentQuery {
    std::string meeting_id;
    std::uint32_t limit = 0;
    std::uint32_t offset = 0;
    std::optional<std::string> search;
    std::optional<std::string> speaker;
    // A page found by a line or a time instead of by offset (see store::SegmentPageQuery);
    // `count` false leaves the total uncounted.
    std::optional<std::string> after;
    std::optional<std::string> before;
    std::optional<std::int64_t> at;
    bool count = true;
};

struct ActionItemUpdate {
    std::string meeting_id;
    std::uint32_t index = 0;
    bool done = false;
};

enum class ExportFormat : std::uint8_t { Markdown, Docx };

struct ExportMeetingRequest {
    std::string id;
    ExportFormat format = ExportFormat::Markdown;
};

[[nodiscard]] ArgResult<MeetingListQuery> read_meeting_list_query(const nlohmann::json& value);
[[nodiscard]] ArgResult<SegmentQuery> read_segment_query(const nlohmann::json& value);
[[nodiscard]] ArgResult<ActionItemUpdate> read_action_item_update(const nlohmann::json& value);
[[nodiscard]] ArgResult<ExportMeetingRequest> read_export_meeting_request(const nlohmann::json& value);

// Installs the bodies of the seven commands and the readers of their records.
void install_history_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
