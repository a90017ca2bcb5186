#pragma once

// The local store: one SQLite database file ("qx.db") behind one connection and one
// mutex, shared by reference count between the engine, the commands and the sync
// worker.
//
// Every operation blocks, takes the mutex itself for one statement, one group of
// statements that must agree (a count and its page) or one transaction, and releases
// it before returning; so a caller never holds it and operations never nest. JSON
// documents are encoded before the mutex is taken. Every value reaches SQL as a
// bound parameter.
//
//     auto store = qx::store::Store::open(dir / "qx.db");
//     if (!store) return fail(store.error().message());
//     auto settings = (*store)->load_settings();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/clock.hpp"
#include "qx/model/glossary_term.hpp"
#include "qx/model/segment.hpp"
#include "qx/model/settings.hpp"
#include "qx/store/glossary_query.hpp"
#include "qx/store/glossary_term_input.hpp"
#include "qx/store/interrupted_meeting.hpp"
#include "qx/store/meeting_detail.hpp"
#include "qx/store/meeting_list_item.hpp"
#include "qx/store/new_meeting.hpp"
#include "qx/store/open_action_item.hpp"
#include "qx/store/pending_segment.hpp"
#include "qx/store/segment_page.hpp"
#include "qx/store/summary_status.hpp"
#include "qx/store/sync_candidate.hpp"
#include "qx/store/store_error.hpp"

namespace qx::store {

struct SummaryReply;  // qx/store/summary_reply.hpp

// What import_glossary_terms stored: the number of inputs, from the first, that are
// stored, and the error that stopped it (none when every input is stored).
struct GlossaryImport {
    std::size_t stored = 0;
    std::optional<StoreError> error;
};

// The schema version this build writes (the database's user_version).
inline constexpr std::int64_t kSchemaVersion = 3;

// What Store::open says while it works (a migration step over a large file may take
// minutes): `tick` is called on the opening thread while its statements run, at most
// once every `every` and about that often for as long as they run.
struct OpenProgress {
    std::function<void()> tick;
    std::chrono::milliseconds every{1000};
};

class Store {
public:
    // Opens the database file, creating it and its folder when missing, and brings the
    // schema up to kSchemaVersion one migration step at a time (each step and its new
    // version in one transaction). A file at a later version opens unchanged. A file
    // this user cannot write (the file itself, its folder or its journal files) is
    // refused (an Io error that says so). `clock`
    // gives the wall time of records (updated_at, created_at) and must outlive the store.
    // `progress` is told while the open works.
    [[nodiscard]] static StoreResult<std::shared_ptr<Store>> open(const std::filesystem::path& path,
                                                                  const Clock& clock = system_clock(),
                                                                  const OpenProgress& progress = {});

    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // --- settings -----------------------------------------------------------------

    // Writes the whole settings document under the key "settings". A font scale that
    // is not finite is refused (Invalid): it could not be read back.
    [[nodiscard]] StoreResult<void> save_settings(const Settings& settings);
    // Reads the settings document merged over the defaults; no row gives the defaults,
    // and a value that does not read takes its default alone (logged, naming its key).
    // A document the strict reader refuses for one value (nested too deep, a key given
    // twice, bytes that are not UTF-8) is read leniently, so that value costs only
    // itself; text that is not JSON at all is a Serialization error (logged with the
    // text, which the next save replaces).
    [[nodiscard]] StoreResult<Settings> load_settings();

    // --- meetings and segments ------------------------------------------------------

    // Creates a "live" meeting row (duration 0, no speakers, no recap, updated now).
    [[nodiscard]] StoreResult<void> insert_meeting(const NewMeeting& meeting);
    // Stores one segment of a meeting: inserts it (next seq, ver 1, synced_ver 0) or
    // replaces its data, raising ver only when its content changed. True when a row
    // was inserted or its content changed (the meeting's updated_at then moves too).
    // A version or a next seq past the largest integer is refused (nothing written).
    [[nodiscard]] StoreResult<bool> upsert_segment(std::string_view meeting_id, const Segment& segment);
    // Stores many segments of a meeting as `upsert_segment` does each, in one
    // transaction; a segment whose stored text is already the same is not written at
    // all. Returns the errors of the segments that could not be stored (each left
    // nothing behind), or the one error that ended the whole batch (nothing of it
    // remains then); empty when every segment is stored.
    [[nodiscard]] std::vector<StoreError> upsert_segments(std::string_view meeting_id, std::span<const Segment> segments);
    // Ends a meeting: status "ended" with the duration and speaker count, ended_at and
    // updated_at = `ended_at`, and the header version raised (also when it had ended
    // already). NotFound "meeting {id}" when there is no such meeting; a header version
    // at the largest integer is refused and the meeting left as it was.
    [[nodiscard]] StoreResult<void> end_meeting(std::string_view meeting_id, std::int64_t duration_ms,
                                                std::uint32_t speaker_count, std::int64_t ended_at);
    // Deletes a meeting with its segments. NotFound "meeting {id}" when there is none.
    [[nodiscard]] StoreResult<void> delete_meeting(std::string_view meeting_id);
    // Every segment of a meeting in seq order (empty for an unknown id). One stored
    // text that does not read fails the whole call.
    [[nodiscard]] StoreResult<std::vector<Segment>> list_segments(std::string_view meeting_id);
    // The "live" meetings last updated at or before `cutoff_unix_ms`.
    [[nodiscard]] StoreResult<std::vector<InterruptedMeeting>> interrupted_meetings(std::int64_t cutoff_unix_ms);
    // Ends every meeting left "live" by an earlier run (call once at start-up, before
    // any session; whatever the wall clock reads, every live meeting counts as left
    // over), one after another in the order they are listed: duration = the
    // latest segment end (or start), speaker count from the segments, end time = start
    // + duration. A meeting that cannot be ended stays live and the rest are still
    // ended; only a failure to list them fails the call.
    [[nodiscard]] StoreResult<MeetingRecovery> recover_interrupted_meetings();

    // --- history ----------------------------------------------------------------------

    // One page of the ended meetings, newest first (ties by id), optionally narrowed
    // by a search of the displayed title, the application and the recap's first
    // bullet; `limit` is clamped to 1..200. `total` counts every match.
    [[nodiscard]] StoreResult<MeetingPage> list_meetings(std::uint32_t limit, std::uint32_t offset,
                                                         std::optional<std::string_view> search);
    // Deletes every meeting, segment and glossary term in one transaction; the
    // settings stay.
    [[nodiscard]] StoreResult<void> delete_all();
    // One page of a meeting's final segments by start time (ties by seq), optionally
    // narrowed by a search of the source text and the (polished) translation and by a
    // speaker key ("me", a speaker id or "unknown"); `limit` is clamped to 1..200.
    [[nodiscard]] StoreResult<SegmentPage> list_segments_page(std::string_view meeting_id, std::uint32_t limit,
                                                              std::uint32_t offset,
                                                              std::optional<std::string_view> search,
                                                              std::optional<std::string_view> speaker);
    // The same page, or one found by a line or a time (see `SegmentPageQuery`).
    [[nodiscard]] StoreResult<SegmentPage> list_segments_page(std::string_view meeting_id,
                                                              const SegmentPageQuery& query);
    // The action items not yet done of the 500 most recently started ended meetings
    // with a recap, newest meeting first; `limit` is clamped to 1..100.
    [[nodiscard]] StoreResult<std::vector<OpenActionItem>> list_open_action_items(std::uint32_t limit);
    // Ticks or unticks one action item of a meeting's recap. NotFound "recap of
    // meeting {id}" without a recap; Invalid "action item {i} out of range".
    [[nodiscard]] StoreResult<void> set_action_item_done(std::string_view meeting_id, std::uint32_t index, bool done);

    // --- glossary ---------------------------------------------------------------------

    // The terms, most hits first and then by source ignoring ASCII case, filtered by
    // the query. A stored word that does not parse fails the whole listing.
    [[nodiscard]] StoreResult<std::vector<GlossaryTerm>> list_glossary(const GlossaryQuery& query = {});
    // Creates or updates one term and returns it as stored. Invalid when the trimmed
    // source, or for translate the trimmed target, is empty.
    [[nodiscard]] StoreResult<GlossaryTerm> upsert_glossary_term(const GlossaryTermInput& input);
    // Stores many terms in one transaction, in order, each under its key: a term whose
    // source (ASCII case ignored), languages and scope match a stored one updates it (id,
    // hits and creation time stay; the source takes the new spelling), any other is added
    // with a new id; an input's `id` is not read. Each input is checked as by
    // upsert_glossary_term. At the first input that fails its check or its write, the
    // inputs before it stay stored and that error is returned with their number.
    [[nodiscard]] GlossaryImport import_glossary_terms(std::span<const GlossaryTermInput> inputs);
    // Deletes one term; NotFound "glossary term {id}" when there is none.
    [[nodiscard]] StoreResult<void> delete_glossary_term(std::string_view id);
    // The terms whose id is in the set, in listing order (empty set: no read).
    [[nodiscard]] StoreResult<std::vector<GlossaryTerm>> terms_by_ids(const std::set<std::string, std::less<>>& ids);
    // Adds a session's hits to the terms (hit_count += count, stopping at the largest
    // integer; last_hit = at) in one transaction; ids without a row are skipped.
    [[nodiscard]] StoreResult<void> add_glossary_hits(const std::vector<std::pair<std::string, std::int64_t>>& hits,
                                                      std::int64_t at_unix_ms);

    // --- sync bookkeeping -------------------------------------------------------------

    // The next pending segments of a meeting in seq order: at most `max_rows`, and
    // after the first one only while their upload sizes add up to `max_bytes`. One
    // unreadable row among those read fails the call.
    [[nodiscard]] StoreResult<std::vector<PendingSegment>> pending_segments(std::string_view meeting_id,
                                                                            std::uint32_t max_rows,
                                                                            std::uint64_t max_bytes);
    // Marks uploaded segments synced at the version that was uploaded, in one
    // transaction; a segment changed since keeps its newer version pending.
    [[nodiscard]] StoreResult<void> mark_segments_synced(
        std::string_view meeting_id, const std::vector<std::pair<std::int64_t, std::int64_t>>& seq_ver);
    // Marks the header synced at the uploaded version (nothing when it moved on).
    [[nodiscard]] StoreResult<void> mark_header_synced(std::string_view meeting_id, std::int64_t header_ver);
    // Makes the header due for upload again (refused when its version is at the
    // largest integer; an id without a meeting is no error).
    [[nodiscard]] StoreResult<void> bump_header_ver(std::string_view meeting_id);
    // Makes the header and every segment of the meeting due for upload again.
    [[nodiscard]] StoreResult<void> reset_sync(std::string_view meeting_id);
    // Up to `limit` meetings of the account `user_id` with something to upload (header,
    // summary request or poll, segments); live meetings included. Meetings whose header
    // or segments wait come first, oldest start first; then those with only summary
    // work, oldest first from the query's cursor on; then the query's failing ids, in
    // its order (the limit applies after this order). The query's skipped ids are left
    // out. A row that does not read (its languages) comes back with only its id and
    // why (SyncCandidate::unreadable); a query that fails fails the whole call.
    [[nodiscard]] StoreResult<std::vector<SyncCandidate>> sync_candidates(std::string_view user_id,
                                                                          std::uint32_t limit,
                                                                          const SyncCandidateQuery& query = {});
    // Whether the meeting has ended and its latest header is uploaded. NotFound
    // "meeting {id}" when there is no such meeting.
    [[nodiscard]] StoreResult<bool> is_meeting_uploaded(std::string_view meeting_id);

    // --- summaries ----------------------------------------------------------------------

    // The summary status of a meeting for the signed-in user (none when signed out).
    // NotFound "meeting {id}" when there is no such meeting.
    [[nodiscard]] StoreResult<SummaryStatus> summary_status(std::string_view meeting_id,
                                                            std::optional<std::string_view> user_id);
    // Sets the stored summary state ("running" is stored as "pending") and clears the
    // error. True when the row changed; false when nothing changed or there is no
    // such meeting.
    [[nodiscard]] StoreResult<bool> set_summary_state(std::string_view meeting_id, std::string_view state);
    // Moves the stored summary state from `from` to `to` (clearing the error) only while
    // it still is `from`. True when the row changed.
    [[nodiscard]] StoreResult<bool> replace_summary_state(std::string_view meeting_id, std::string_view from,
                                                          std::string_view to);
    // Copies the summary state the server reported with an uploaded header: "pending"
    // and "running" as set_summary_state; any other text is stored as received (error
    // cleared) unless the stored state is "requested", which only the server's work on
    // it replaces. True when the row changed.
    [[nodiscard]] StoreResult<bool> mirror_summary_state(std::string_view meeting_id, std::string_view state);
    // Whether the stored summary state is "requested". NotFound without the meeting.
    [[nodiscard]] StoreResult<bool> is_summary_requested(std::string_view meeting_id);
    // Stores the server's answer: its state and error, and with a new summary the
    // document and the recap rebuilt from it (keeping the user's ticks). The write is
    // guarded by the state read first, so a state set meanwhile wins. With
    // `keep_requested`, a stored "requested" is left alone. True when the row changed.
    [[nodiscard]] StoreResult<bool> apply_summary(std::string_view meeting_id, const SummaryReply& reply,
                                                  bool keep_requested);

    // --- meeting detail -----------------------------------------------------------------

    // Everything the meeting view shows about one meeting. NotFound "meeting {id}"
    // when there is no such meeting.
    [[nodiscard]] StoreResult<MeetingDetail> meeting_detail(std::string_view meeting_id);

private:
    friend struct StoreTestAccess;  // tests reach the hooks of Impl
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Removes, in place and keeping the order of the rest, every parsed CSV row of a
// glossary import that has exactly one field and whose field is blank.
void drop_blank_rows(std::vector<std::vector<std::string>>& rows);

}  // namespace qx::store
