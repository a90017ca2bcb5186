#pragma once

// One pass of the sync worker over one meeting of the signed-in user, and the request
// bodies it writes. A pass brings the server's copy of the meeting one step closer:
//
//   1. early header   when the server never had the meeting and segments wait: the
//                     header without its end (marked uploaded while the meeting is live);
//   2. segments       up to 10 batches of at most 200 segments / 262144 bytes each,
//                     within the cycle's batch budget; 404 re-sends the header and the
//                     batch once (an ended meeting's end then goes up again in step 3),
//                     400 and 413 give the batch up (one warning per meeting and run);
//   3. full header    once no segment waits and the header is ahead: the header with its
//                     end; a summary state in the reply is mirrored, finished notes in it
//                     are stored; the pass ends;
//   4. summary        a user's request is POSTed for an ended, fully uploaded meeting; a
//                     success reply, usable or not, ends the request (pending at least);
//                     a pending summary is polled (every cycle for ten minutes after the
//                     end, then at most once per cycle whose 600 s poll turn is due); a
//                     poll answered 404 uploads the meeting again and asks once more.
//
// Every success is recorded in the store's version counters, so a pass may stop at any
// point and the next continues; a success the store cannot record ends the pass with
// Retry. Each request that succeeds counts in the cycle's `answered`, and once the
// store has recorded what it delivered (a batch, a header, a summary request sent,
// a summary that changed) in `recorded`. Store updates are guarded by the versions
// that were sent: a concurrent change is never marked as uploaded. A failed request
// ends the pass (sync_records.hpp says how); the worker decides what that means for
// the others.
//
//     CycleState cycle{.poll_due = true};
//     auto stop = co_await sync_meeting(context, memory, candidate, cycle);   // none: done

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/model/segment.hpp"
#include "qx/store/pending_segment.hpp"
#include "qx/store/sync_candidate.hpp"
#include "qx/sync/summary_reply_json.hpp"
#include "qx/sync/sync_records.hpp"

namespace qx::store {
class Store;
}

namespace qx::sync {

// Bounds of the upload.
inline constexpr std::uint32_t kBatchRows = 200;            // segments per batch
inline constexpr std::uint64_t kBatchBytes = 262144;        // store's size estimate per batch
inline constexpr std::uint32_t kPassBatches = 10;           // batches per meeting per pass
inline constexpr std::uint32_t kCycleBatches = 30;          // batches per cycle, all meetings
inline constexpr std::size_t kMaxTitleChars = 300;
inline constexpr std::size_t kMaxSpeakerNameChars = 120;
inline constexpr std::size_t kMaxSegmentTextChars = 4000;

// What a pass talks to.
struct SyncContext {
    account::Account account;
    std::shared_ptr<store::Store> store;
};

// The values of one worker cycle that every pass of it reads and updates.
struct CycleState {
    bool poll_due = true;                       // the 600 s turn for polling old summaries is due
    bool did_poll = false;                      // a pass used that turn
    std::uint32_t batch_budget = kCycleBatches; // segment batches still allowed this cycle
    std::uint32_t answered = 0;                 // requests of the cycle's passes that succeeded
    std::uint32_t recorded = 0;                 // successes of them that the store recorded
};

// A set of meeting ids.
using LostSet = std::set<std::string, std::less<>>;

// What the worker keeps of its passes for the whole run (in memory only).
struct RunMemory {
    // Meetings already re-queued once after the server answered a summary request or
    // poll with 404, or a request with "meeting_not_ended".
    LostSet lost;
    // Meetings that went up again because a summary poll was answered 404: once per
    // run, even after a later request succeeded (the server that keeps answering the
    // poll so would otherwise get the meeting and the request again and again).
    LostSet lost_polls;
    // Segments the server refused for good, per meeting: the first refusal of a
    // meeting is a warning, later ones count on at debug level.
    std::map<std::string, std::size_t, std::less<>> rejected;
};

// One speaker of the header: first appearance order, label and stream of its first segment.
struct UploadSpeaker {
    std::string key;
    std::optional<std::string> label;
    bool own = false;  // the user's own microphone

    friend bool operator==(const UploadSpeaker&, const UploadSpeaker&) = default;
};

// The header's speaker list from the meeting's segments in seq order.
[[nodiscard]] std::vector<UploadSpeaker> collect_speakers(const std::vector<Segment>& segments);

// One segment of a batch: endMs, original, seq, sourceLang, speaker, startMs,
// targetLang, translation, ver (texts cut to 4000 characters; endMs at least startMs).
[[nodiscard]] nlohmann::json segment_upload_json(const store::PendingSegment& row);

// The header: app, durationMs, endedAt, meetingLanguage, myLanguage, speakers,
// startedAt, timeZone, title. The end (endedAt, durationMs) only with `include_end`
// for an ended meeting; otherwise null and 0.
[[nodiscard]] nlohmann::json header_json(const store::SyncCandidate& meeting, const std::vector<UploadSpeaker>& speakers,
                                         bool include_end, const std::optional<std::string>& time_zone);

// "/api/v1/app/meetings/{id}" and its "/segments".
[[nodiscard]] std::string header_path(std::string_view meeting_id);
[[nodiscard]] std::string segments_path(std::string_view meeting_id);

// Sends the header (with its speakers read from the store; an empty list when that
// fails) and returns the server's reply, or how the pass stops. Any success delivers
// the header: the reply to a header without its end (a meeting announced before its
// segments) is not looked at, and a reply to the header with its end that does not
// read (no body, "OK") is taken as one without a summary.
[[nodiscard]] boost::asio::awaitable<std::expected<HeaderReply, SyncStop>> upload_header(
    const SyncContext& context, const store::SyncCandidate& meeting, bool include_end);

// One pass; none when it ran to its end, else how it stopped early.
[[nodiscard]] boost::asio::awaitable<std::optional<SyncStop>> sync_meeting(const SyncContext& context, RunMemory& memory,
                                                                           const store::SyncCandidate& meeting,
                                                                           CycleState& cycle);

}  // namespace qx::sync
