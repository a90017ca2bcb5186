#include "qx/sync/meeting_upload.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "qx/log.hpp"
#include "qx/model/app_label.hpp"
#include "qx/model/language.hpp"
#include "qx/store/speaker_key.hpp"
#include "qx/store/store.hpp"
#include "qx/store/summary_state.hpp"
#include "qx/sync/header_fields.hpp"
#include "qx/sync/meeting_summaries.hpp"
#include "store_call.hpp"

namespace qx::sync {

namespace {

using account::ApiError;
using boost::asio::awaitable;
using Json = nlohmann::json;

constexpr std::uint64_t kNoByteLimit = std::numeric_limits<std::uint64_t>::max();

std::string code_text(Language language) { return std::string(language_code(language).value_or("")); }

std::string cut(std::string_view text, std::size_t chars) { return std::string(store::first_chars(text, chars)); }

const ApiError::Server* server_error(const ApiError& error) { return std::get_if<ApiError::Server>(&error.value); }

bool has_status(const ApiError& error, std::uint16_t status) {
    const auto* server = server_error(error);
    return server != nullptr && server->status == status;
}

awaitable<store::StoreResult<std::vector<store::PendingSegment>>> pending(const SyncContext& c, const std::string& id,
                                                                          std::uint32_t rows, std::uint64_t bytes) {
    auto job = [store = c.store, id, rows, bytes] { return store->pending_segments(id, rows, bytes); };
    co_return co_await detail::store_call(std::move(job));
}

awaitable<store::StoreResult<void>> mark_rows(const SyncContext& c, const std::string& id,
                                              const std::vector<store::PendingSegment>& rows) {
    std::vector<std::pair<std::int64_t, std::int64_t>> seq_ver;
    seq_ver.reserve(rows.size());
    for (const auto& r : rows) seq_ver.emplace_back(r.seq, r.ver);
    auto job = [store = c.store, id, seq_ver = std::move(seq_ver)] { return store->mark_segments_synced(id, seq_ver); };
    co_return co_await detail::store_call(std::move(job));
}

awaitable<store::StoreResult<void>> mark_header(const SyncContext& c, const std::string& id, std::int64_t ver) {
    auto job = [store = c.store, id, ver] { return store->mark_header_synced(id, ver); };
    co_return co_await detail::store_call(std::move(job));
}

// A success the store could not record: the request is sent again in a later cycle,
// so this one ends like a failure that may pass rather than repeating at once.
SyncStop unrecorded(const store::StoreError& error) {
    log_store_failure(std::unexpected(error));
    return {SyncStop::Retry{}};
}

// Stores a summary reply and announces a change.
awaitable<store::StoreResult<bool>> apply_and_announce(const SyncContext& c, const std::string& id,
                                                       store::SummaryReply reply, bool keep_requested) {
    auto job = [store = c.store, id, reply = std::move(reply), keep_requested] {
        return store->apply_summary(id, reply, keep_requested);
    };
    auto changed = co_await detail::store_call(std::move(job));
    announce_meeting_change(c.account.windows(), id, changed);
    co_return changed;
}

// The header versions as this pass moves them.
struct HeaderBooks {
    std::int64_t ver;     // the version the pass sends and marks
    std::int64_t synced;  // the version the server is known to have
};

// The batches the server refused for good in one pass, per status, for one warning each.
struct Rejections {
    struct Entry {
        std::size_t lines = 0;
        std::string first_error;
    };
    std::map<std::uint16_t, Entry> by_status;

    void add(std::uint16_t status, const ApiError& error, std::size_t lines) {
        Entry& e = by_status[status];
        if (e.lines == 0) e.first_error = account::describe(error);
        e.lines += lines;
    }
    // Naming the meeting, so that a summary written from part of a transcript can be
    // traced to it: a warning for the meeting's first refusal in this run, later ones
    // (a live meeting's batches refused cycle after cycle) at debug level, each with
    // the lines refused so far.
    void log(const std::string& id, RunMemory& memory) const {
        for (const auto& [status, e] : by_status) {
            const auto [seen, first] = memory.rejected.try_emplace(id, 0);
            seen->second += e.lines;
            log::emit(first ? log::Level::warn : log::Level::debug, kSyncTarget, "sync: segments rejected",
                      {{"error", log::Display{e.first_error}},
                       {"count", e.lines},
                       {"meeting", std::string_view(id)},
                       {"status", status},
                       {"total", seen->second}});
        }
    }
};

// Sends the pending segments in batches; none when the pass goes on to the header.
awaitable<std::optional<std::optional<SyncStop>>> upload_segment_batches(const SyncContext& c,
                                                                         const store::SyncCandidate& meeting,
                                                                         CycleState& cycle, HeaderBooks& header,
                                                                         Rejections& rejected) {
    using Outcome = std::optional<std::optional<SyncStop>>;
    const std::string& id = meeting.id;
    for (std::uint32_t batch = 0; batch < kPassBatches; ++batch) {
        // The cycle's budget is spent: the rest of this meeting waits for the next one.
        if (cycle.batch_budget == 0) co_return Outcome(std::optional<SyncStop>());
        auto rows = co_await pending(c, id, kBatchRows, kBatchBytes);
        if (!rows) {
            // A row of this meeting that does not read stays so: the meeting backs off.
            log::warn(kSyncTarget, "sync: cannot read segments", {{"error", log::Display{rows.error().message()}}});
            co_return Outcome(classify_store_failure(rows.error(), "read pending segments"));
        }
        if (rows->empty()) break;
        --cycle.batch_budget;

        Json list = Json::array();
        for (const auto& row : *rows) list.push_back(segment_upload_json(row));
        Json body = Json::object();
        body["segments"] = std::move(list);

        std::string path = segments_path(id);
        Json first_body = body;
        // The reply is not used: any success delivers the batch.
        auto sent = co_await c.account.post_json<account::Delivered>(path, std::move(first_body));
        if (!sent && has_status(sent.error(), 404)) {
            // The server does not know the meeting: announce it, then send the batch once
            // more. The header it gets has no end; an ended meeting whose end the server
            // had is given a new header version first, so that its end goes up again
            // after the segments.
            if (meeting.ended_at && header.synced >= header.ver) {
                auto job = [store = c.store, id] { return store->bump_header_ver(id); };
                auto bumped = co_await detail::store_call(std::move(job));
                if (!bumped) co_return Outcome(unrecorded(bumped.error()));
                ++header.ver;
            }
            auto announced = co_await upload_header(c, meeting, false);
            if (!announced) co_return Outcome(std::optional<SyncStop>(std::move(announced.error())));
            ++cycle.answered;
            sent = co_await c.account.post_json<account::Delivered>(path, std::move(body));
        }
        if (sent) {
            ++cycle.answered;
            auto marked = co_await mark_rows(c, id, *rows);
            if (!marked) co_return Outcome(unrecorded(marked.error()));
            ++cycle.recorded;
        } else if (has_status(sent.error(), 400) || has_status(sent.error(), 413)) {
            // Refused for good: the batch is given up rather than sent forever.
            rejected.add(server_error(sent.error())->status, sent.error(), rows->size());
            auto marked = co_await mark_rows(c, id, *rows);
            if (!marked) co_return Outcome(unrecorded(marked.error()));
        } else {
            co_return Outcome(std::optional<SyncStop>(classify_sync_failure(sent.error(), request_name("POST", path))));
        }
    }
    co_return std::nullopt;
}

awaitable<std::optional<std::optional<SyncStop>>> upload_segments(const SyncContext& c, RunMemory& memory,
                                                                  const store::SyncCandidate& meeting,
                                                                  CycleState& cycle, HeaderBooks& header) {
    Rejections rejected;
    auto outcome = co_await upload_segment_batches(c, meeting, cycle, header, rejected);
    rejected.log(meeting.id, memory);
    co_return outcome;
}

// The server no longer has the meeting: once per run (the caller checks), all of it goes
// up again from the next cycle on (the summary, if any, is asked for afterwards).
awaitable<void> upload_again(const SyncContext& c, RunMemory& memory, const std::string& id) {
    memory.lost.insert(id);
    log::warn(kSyncTarget, "sync: the server lost the meeting; uploading it again", {{"meeting", std::string_view(id)}});
    auto job = [store = c.store, id] { return store->reset_sync(id); };
    auto done = co_await detail::store_call(std::move(job));
    log_store_failure(done);
}

// Polls a summary the server is writing.
awaitable<std::optional<SyncStop>> poll_summary(const SyncContext& c, RunMemory& memory,
                                                const store::SyncCandidate& meeting, CycleState& cycle) {
    const bool recent = ended_recently(meeting.ended_at, c.account.clock().unix_ms());
    if (!recent && !cycle.poll_due) co_return std::nullopt;
    if (!recent) cycle.did_poll = true;
    std::string path = summary_path(meeting.id);
    const std::string request = request_name("GET", path);
    auto reply = co_await c.account.get_json<SummaryReplyJson>(std::move(path));
    const bool lost = !reply && has_status(reply.error(), 404) && !memory.lost.contains(meeting.id) &&
                      memory.lost_polls.insert(meeting.id).second;
    if (lost) {
        // The summary is asked for again once the meeting is back on the server.
        co_await upload_again(c, memory, meeting.id);
        auto job = [store = c.store, id = meeting.id] { return store->replace_summary_state(id, "pending", "requested"); };
        auto moved = co_await detail::store_call(std::move(job));
        announce_meeting_change(c.account.windows(), meeting.id, moved);
        co_return std::nullopt;
    }
    if (!reply) co_return classify_sync_failure(reply.error(), request);
    ++cycle.answered;
    if (reply->reply.state == "ready") log::info(kSyncTarget, "sync: summary ready", {{"meeting", std::string_view(meeting.id)}});
    const bool usable = usable_summary_reply(reply->reply);
    const std::string state = reply->reply.state;
    auto applied = co_await apply_and_announce(c, meeting.id, std::move(reply->reply), true);
    if (!applied) co_return classify_store_failure(applied.error(), request);
    if (*applied) ++cycle.recorded;
    // A reply that cannot be taken would be asked for again at once: the meeting waits.
    if (!usable && !*applied) {
        co_return SyncStop{SyncStop::Skip{request, 0, fmt::format("summary reply not usable: state {}", state)}};
    }
    co_return std::nullopt;
}

// After the server answered a summary request with a success, the request counts as
// sent: a reply the store could not take leaves the state pending, not requested, so
// that the request is never sent again for it.
awaitable<store::StoreResult<bool>> settle_request(const SyncContext& c, const std::string& id) {
    auto job = [store = c.store, id] { return store->replace_summary_state(id, "requested", "pending"); };
    auto moved = co_await detail::store_call(std::move(job));
    announce_meeting_change(c.account.windows(), id, moved);
    co_return moved;
}

// Sends the user's summary request for an ended meeting whose segments are all up.
awaitable<std::optional<SyncStop>> send_summary_request(const SyncContext& c, RunMemory& memory,
                                                        const store::SyncCandidate& meeting, CycleState& cycle) {
    const std::string& id = meeting.id;
    std::string path = summary_path(id);
    const std::string request = request_name("POST", path);
    Json empty = Json::object();
    auto reply = co_await c.account.post_json<SummaryReplyJson>(std::move(path), std::move(empty));
    if (reply) {
        ++cycle.answered;
        memory.lost.erase(id);
        const std::string state = reply->reply.state;
        auto applied = co_await apply_and_announce(c, id, std::move(reply->reply), false);
        auto settled = co_await settle_request(c, id);
        if (!settled) co_return unrecorded(settled.error());
        ++cycle.recorded;
        if (!applied) co_return classify_store_failure(applied.error(), request);
        if (*settled) {
            co_return SyncStop{SyncStop::Skip{request, 0, fmt::format("summary reply not usable: state {}", state)}};
        }
        co_return std::nullopt;
    }
    const ApiError& error = reply.error();
    const auto* server = server_error(error);
    if (server != nullptr && server->status >= 200 && server->status <= 299) {
        // The server took the request but its reply does not read.
        ++cycle.answered;
        auto settled = co_await settle_request(c, id);
        if (!settled) co_return unrecorded(settled.error());
        ++cycle.recorded;
        co_return classify_sync_failure(error, request);
    }
    // Once per run: upload all of the meeting again; the request stays for afterwards.
    if (server != nullptr && server->status == 404 && !memory.lost.contains(id)) {
        co_await upload_again(c, memory, id);
        co_return std::nullopt;
    }
    if (server != nullptr && server->code == "meeting_not_ended" && memory.lost.insert(id).second) {
        // Once per run: send the header with its end again; the request stays for afterwards.
        auto job = [store = c.store, id] { return store->bump_header_ver(id); };
        auto done = co_await detail::store_call(std::move(job));
        log_store_failure(done);
        co_return std::nullopt;
    }
    if (server != nullptr && server->status >= 400 && server->status <= 499 && server->status != 408 &&
        server->status != 410 && server->status != 429) {
        log::info(kSyncTarget, "sync: summary request refused",
                  {{"meeting", std::string_view(id)}, {"code", std::string_view(server->code)}});
        store::SummaryReply failed{.state = "failed", .error = server->code, .summary = std::nullopt};
        auto applied = co_await apply_and_announce(c, id, std::move(failed), false);
        if (!applied) co_return classify_store_failure(applied.error(), request);
        co_return std::nullopt;
    }
    co_return classify_sync_failure(error, request);
}

}  // namespace

std::vector<UploadSpeaker> collect_speakers(const std::vector<Segment>& segments) {
    std::vector<UploadSpeaker> out;
    for (const auto& segment : segments) {
        std::string key = store::speaker_key(segment);
        if (std::any_of(out.begin(), out.end(), [&](const UploadSpeaker& s) { return s.key == key; })) continue;
        std::optional<std::string> label;
        if (segment.speaker && segment.speaker->label) label = segment.speaker->label;
        out.push_back(UploadSpeaker{std::move(key), std::move(label), segment.stream == Channel::Me});
    }
    return out;
}

Json segment_upload_json(const store::PendingSegment& row) {
    const Segment& s = row.segment;
    Json j = Json::object();
    j["seq"] = row.seq;
    j["ver"] = row.ver;
    j["speaker"] = store::speaker_key(s);
    j["startMs"] = s.start_ms;
    j["endMs"] = std::max(s.end_ms.value_or(s.start_ms), s.start_ms);
    j["sourceLang"] = s.source_lang ? code_text(*s.source_lang) : std::string();
    j["targetLang"] = code_text(s.target_lang);
    j["original"] = cut(s.source_text, kMaxSegmentTextChars);
    j["translation"] = cut(s.polished_target ? *s.polished_target : s.target_text, kMaxSegmentTextChars);
    return j;
}

Json header_json(const store::SyncCandidate& meeting, const std::vector<UploadSpeaker>& speakers, bool include_end,
                 const std::optional<std::string>& time_zone) {
    Json list = Json::array();
    for (const auto& s : speakers) {
        Json entry = Json::object();
        entry["key"] = s.key;
        entry["name"] = s.label ? cut(*s.label, kMaxSpeakerNameChars) : std::string();
        entry["role"] = s.own ? "me" : "them";
        list.push_back(std::move(entry));
    }
    const bool with_end = include_end && meeting.ended_at.has_value();
    Json j = Json::object();
    j["title"] = cut(meeting.title, kMaxTitleChars);
    j["app"] = app_label(meeting.app_name);
    j["startedAt"] = utc_timestamp_text(meeting.started_at);
    j["endedAt"] = with_end ? Json(utc_timestamp_text(*meeting.ended_at)) : Json(nullptr);
    j["durationMs"] = with_end ? static_cast<std::uint64_t>(meeting.duration_ms) : std::uint64_t{0};
    j["myLanguage"] = code_text(meeting.languages.mine);
    j["meetingLanguage"] = code_text(meeting.languages.theirs);
    j["speakers"] = std::move(list);
    j["timeZone"] = time_zone ? Json(*time_zone) : Json(nullptr);
    return j;
}

std::string header_path(std::string_view meeting_id) { return fmt::format("/api/v1/app/meetings/{}", meeting_id); }

std::string segments_path(std::string_view meeting_id) {
    return fmt::format("/api/v1/app/meetings/{}/segments", meeting_id);
}

awaitable<std::expected<HeaderReply, SyncStop>> upload_header(const SyncContext& c, const store::SyncCandidate& meeting,
                                                              bool include_end) {
    auto job = [store = c.store, id = meeting.id] { return store->list_segments(id); };
    auto segments = co_await detail::store_call(std::move(job));
    const std::vector<UploadSpeaker> speakers = segments ? collect_speakers(*segments) : std::vector<UploadSpeaker>{};
    Json body = header_json(meeting, speakers, include_end, local_time_zone_name());
    std::string path = header_path(meeting.id);
    const auto failed = [&](const account::ApiError& error) {
        return std::unexpected(classify_sync_failure(error, request_name("PUT", header_path(meeting.id))));
    };
    if (!include_end) {
        auto delivered = co_await c.account.put_json<account::Delivered>(std::move(path), std::move(body));
        if (!delivered) co_return failed(delivered.error());
        co_return HeaderReply{};
    }
    auto reply = co_await c.account.put_json<HeaderReply>(std::move(path), std::move(body));
    if (reply) co_return std::move(*reply);
    // Any success delivers the header; a reply that does not read (none, "OK", a
    // summary of another form) only carries no summary.
    const auto* server = server_error(reply.error());
    if (server != nullptr && server->status >= 200 && server->status <= 299) co_return HeaderReply{};
    co_return failed(reply.error());
}

awaitable<std::optional<SyncStop>> sync_meeting(const SyncContext& c, RunMemory& memory,
                                                const store::SyncCandidate& meeting, CycleState& cycle) {
    const std::string& id = meeting.id;
    HeaderBooks header{meeting.header_ver, meeting.header_synced_ver};

    // Early header: the server never had this meeting and segments wait to attach to it.
    if (meeting.header_synced_ver == 0 && meeting.pending > 0) {
        auto early = co_await upload_header(c, meeting, false);
        if (!early) co_return std::move(early.error());
        ++cycle.answered;
        // A live meeting's header is complete for now; an ended one still owes its end.
        if (!meeting.ended_at) {
            auto marked = co_await mark_header(c, id, header.ver);
            if (!marked) co_return unrecorded(marked.error());
            ++cycle.recorded;
            header.synced = header.ver;
        }
    }

    // Segments.
    auto segments = co_await upload_segments(c, memory, meeting, cycle, header);
    if (segments) co_return std::move(*segments);

    // Full header, once every segment is up. A failed read counts as still pending.
    auto rest = co_await pending(c, id, 1, kNoByteLimit);
    const bool still_pending = !rest || !rest->empty();
    if (!still_pending && header.ver > header.synced) {
        auto full = co_await upload_header(c, meeting, true);
        if (!full) co_return std::move(full.error());
        ++cycle.answered;
        auto marked = co_await mark_header(c, id, header.ver);
        if (!marked) co_return unrecorded(marked.error());
        ++cycle.recorded;
        if (full->summary) {
            if (full->summary->state == "ready" && full->summary->summary) {
                // The notes themselves came with the header: stored like a poll's reply
                // (a request the user made stays until it is sent).
                (void)co_await apply_and_announce(c, id, std::move(*full->summary), true);
            } else {
                auto job = [store = c.store, id, state = full->summary->state] {
                    return store->mirror_summary_state(id, state);
                };
                auto mirrored = co_await detail::store_call(std::move(job));
                announce_meeting_change(c.account.windows(), id, mirrored);
            }
        }
        // The summary step waits for the next cycle.
        co_return std::nullopt;
    }

    // Summary.
    if (meeting.summary_state == "pending") co_return co_await poll_summary(c, memory, meeting, cycle);
    if (meeting.summary_state == "requested") {
        if (still_pending || !meeting.ended_at) co_return std::nullopt;
        co_return co_await send_summary_request(c, memory, meeting, cycle);
    }
    co_return std::nullopt;
}

}  // namespace qx::sync
