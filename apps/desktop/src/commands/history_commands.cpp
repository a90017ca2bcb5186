/*
 * Serves the meeting history: listing, reading, deleting and exporting meetings, and listing and
 * ticking off action items. Each body copies its arguments into a job that owns them, runs it
 * through store_job and turns the result into JSON. Export goes further: it reads the whole
 * meeting, renders it as Markdown and then writes the file on the blocking pool. The readers at
 * the end turn JSON records into the typed requests that request_of fetches.
 */
#include "qx/desktop/commands/history_commands.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/meeting_export.hpp"
#include "qx/desktop/common/arg_reader.hpp"
#include "qx/json.hpp"
#include "qx/rt/spawn_blocking.hpp"
#include "qx/store/store.hpp"
#include "store_job.hpp"

namespace qx::desktop {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using boost::asio::awaitable;

// The view borrows the string's buffer, so the optional passed in must outlive every use of the
// result. The jobs below call this on their own captured copies for that reason. An empty string
// stays a present, empty view and does not become nullopt.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The record argument `request` of a call, as its reader gave it.
template <class T>
const T& request_of(const CommandCall& c) {
    // This is a reference into the call, so the bodies copy what they need before handing work to
    // a job.
    return c.arg<T>("request");
}

awaitable<CommandResult> list_meetings(const CommandCall& c) {
    // Copied here and again into the job, so the search view made inside the job points at text
    // the job itself owns.
    const auto q = request_of<MeetingListQuery>(c);
    auto job = [store = c.engine().store(), q] { return store->list_meetings(q.limit, q.offset, view_of(q.search)); };
    co_return json_reply(co_await store_job(std::move(job)));
}

awaitable<CommandResult> get_meeting(const CommandCall& c) {
    const std::string id = c.arg<std::string>("id");
    // Asked on this task, before the store job: the account client's lock is not held
    // across the wait.
    const std::optional<std::string> user = c.states->get<account::Account>(ManagedState::Account)->user_id();
    // Both reads happen in one job, and a failure of the first returns before the summary is asked
    // for. With no signed-in user, view_of passes nullopt to the store.
    auto job = [store = c.engine().store(), id, user]() -> store::StoreResult<OJson> {
        auto detail = store->meeting_detail(id);
        if (!detail) return std::unexpected(std::move(detail.error()));
        auto status = store->summary_status(id, view_of(user));
        if (!status) return std::unexpected(std::move(status.error()));
        // Set here whatever the store returned, so this reply always carries false.
        status->offline = false;
        // The detail becomes a JSON object first, and the summary status is then added to it as
        // one more key beside the detail's own.
        OJson out = *detail;
        out["summaryStatus"] = *status;
        return out;
    };
    co_return json_reply(co_await store_job(std::move(job)));
}

awaitable<CommandResult> list_meeting_segments(const CommandCall& c) {
    const auto q = request_of<SegmentQuery>(c);
    // The views in the page query point into the captured q, which lives as long as the job. The
    // designated initialisers have to stay in the order in which SegmentPageQuery declares its
    // fields.
    auto job = [store = c.engine().store(), q] {
        return store->list_segments_page(
            q.meeting_id, store::SegmentPageQuery{.limit = q.limit, .offset = q.offset, .search = view_of(q.search),
                                                  .speaker = view_of(q.speaker), .after = view_of(q.after),
                                                  .before = view_of(q.before), .at = q.at, .count = q.count});
    };
    co_return json_reply(co_await store_job(std::move(job)));
}

awaitable<CommandResult> delete_meeting(const CommandCall& c) {
    auto id = c.arg<std::string>("id");
    // The running session still writes its lines into that meeting, and stores them all
    // at its stop: deleting it now would lose the rest of the transcript.
    if (c.engine().recorded_meeting_id() == id) {
        co_return std::unexpected(AppError{"session.recording", "the meeting is being recorded; end the session first"});
    }
    // The id is moved only now, because the comparison with the recorded meeting above still
    // needed it.
    auto job = [store = c.engine().store(), id = std::move(id)] { return store->delete_meeting(id); };
    co_return json_reply(co_await store_job(std::move(job)));
}

// Carries both store reads out of a single job, so that rendering can go on without the store.
struct ExportSource {
    store::MeetingDetail detail;
    std::vector<Segment> segments;
};

// Each step returns at its first error, and the file is written last, so a refused format, a
// failed read or a missing downloads folder leaves no file behind.
awaitable<CommandResult> export_meeting(const CommandCall& c) {
    const auto request = request_of<ExportMeetingRequest>(c);
    // The reader accepts "docx" as a valid word, so the refusal happens here, before any store
    // work, with a message that names the available format.
    if (request.format == ExportFormat::Docx) {
        co_return std::unexpected(AppError{"invalid_argument", "only Markdown export is available"});
    }
    auto read = [store = c.engine().store(), id = request.id]() -> store::StoreResult<ExportSource> {
        auto detail = store->meeting_detail(id);
        if (!detail) return std::unexpected(std::move(detail.error()));
        // Unlike the paged command above, this takes no limit or offset: the export covers the
        // meeting's segments as a whole.
        auto segments = store->list_segments(id);
        if (!segments) return std::unexpected(std::move(segments.error()));
        return ExportSource{std::move(*detail), std::move(*segments)};
    };
    auto source = co_await store_job(std::move(read));
    if (!source) co_return std::unexpected(std::move(source.error()));

    std::string document = render_meeting_markdown(source->detail, source->segments);
    auto folder = downloads_folder();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    // Taken from the title while source is still intact; the write job below gets its own folder,
    // stem and document and needs nothing from source.
    std::string stem = export_file_stem(source->detail.summary.title);

    auto write = [folder = std::move(*folder), stem = std::move(stem), document = std::move(document)] {
        return write_export_file(folder, stem, document);
    };
    // The result has two layers: the first check below is for a task that failed to run, the
    // second for an error from the write itself. The second may only be read after the first has
    // passed.
    auto written = co_await rt::spawn_blocking(std::move(write));
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!*written) co_return std::unexpected(std::move(written->error()));
    // Success is answered with null; what the write returned is not passed on to the caller.
    co_return OJson();
}

awaitable<CommandResult> list_open_action_items(const CommandCall& c) {
    auto job = [store = c.engine().store(), limit = c.arg<std::uint32_t>("limit")] {
        return store->list_open_action_items(limit);
    };
    co_return json_reply(co_await store_job(std::move(job)));
}

// An item is addressed by its meeting and its index, and done carries the wanted state. Sending
// the same update twice therefore asks for the same result, where a toggle would undo it.
awaitable<CommandResult> set_action_item_done(const CommandCall& c) {
    auto job = [store = c.engine().store(), u = request_of<ActionItemUpdate>(c)] {
        return store->set_action_item_done(u.meeting_id, u.index, u.done);
    };
    co_return json_reply(co_await store_job(std::move(job)));
}

// Positions stand for the ExportFormat values, as in the glossary's word tables. "docx" has to
// stay listed for export_meeting to answer it with its own message.
constexpr std::array<std::string_view, 2> kExportFormats = {"markdown", "docx"};

}  // namespace

// The index follows kFields, and default is the last field, search. Limit and offset are passed on
// as read, with no upper bound applied here.
ArgResult<MeetingListQuery> read_meeting_list_query(const Json& value) {
    static constexpr RecordField kFields[] = {{"limit"}, {"offset"}, {"search", Presence::Nullable}};
    MeetingListQuery out;
    auto err = read_record(value, {"MeetingListQuery", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.limit, json::read<std::uint32_t>(v));
            case 1: return assign(out.offset, json::read<std::uint32_t>(v));
            default: return assign_nullable(out.search, v, json::read<std::string>);
        }
    });
    return finish(std::move(err), std::move(out));
}

// The last four fields are marked Defaulted, so a caller that wants a plain page can leave them
// out. The case numbers follow the table: "at" is the eighth entry and so case 7.
ArgResult<SegmentQuery> read_segment_query(const Json& value) {
    static constexpr RecordField kFields[] = {
        {"meetingId"}, {"limit"}, {"offset"}, {"search", Presence::Nullable}, {"speaker", Presence::Nullable},
        {"after", Presence::Defaulted}, {"before", Presence::Defaulted}, {"at", Presence::Defaulted},
        {"count", Presence::Defaulted}};
    SegmentQuery out;
    auto err = read_record(value, {"SegmentQuery", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.meeting_id, json::read<std::string>(v));
            case 1: return assign(out.limit, json::read<std::uint32_t>(v));
            case 2: return assign(out.offset, json::read<std::uint32_t>(v));
            case 3: return assign_nullable(out.search, v, json::read<std::string>);
            case 4: return assign_nullable(out.speaker, v, json::read<std::string>);
            // after, before and at go through assign_nullable although they are marked Defaulted,
            // while count, the default label, is read as a plain bool.
            case 5: return assign_nullable(out.after, v, json::read<std::string>);
            case 6: return assign_nullable(out.before, v, json::read<std::string>);
            case 7: return assign_nullable(out.at, v, json::read<std::int64_t>);
            default: return assign(out.count, json::read<bool>(v));
        }
    });
    return finish(std::move(err), std::move(out));
}

ArgResult<ActionItemUpdate> read_action_item_update(const Json& value) {
    static constexpr RecordField kFields[] = {{"meetingId"}, {"index"}, {"done"}};
    ActionItemUpdate out;
    auto err = read_record(value, {"ActionItemUpdate", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.meeting_id, json::read<std::string>(v));
            case 1: return assign(out.index, json::read<std::uint32_t>(v));
            default: return assign(out.done, json::read<bool>(v));
        }
    });
    return finish(std::move(err), std::move(out));
}

// With two fields a single test is enough, but every index other than 0 is taken as the format, so
// a third field would need a branch of its own.
ArgResult<ExportMeetingRequest> read_export_meeting_request(const Json& value) {
    static constexpr RecordField kFields[] = {{"id"}, {"format"}};
    ExportMeetingRequest out;
    auto err = read_record(value, {"ExportMeetingRequest", kFields}, [&](std::size_t i, const Json& v) {
        if (i == 0) return assign(out.id, json::read<std::string>(v));
        return assign(out.format, read_enum<ExportFormat>(v, kExportFormats));
    });
    return finish(std::move(err), std::move(out));
}

// Readers are registered for the four record types fetched through request_of. The commands that
// take a plain id or limit need none.
void install_history_commands(CommandDispatcher& d) {
    d.set_record_reader("MeetingListQuery", record_reader(&read_meeting_list_query));
    d.set_record_reader("SegmentQuery", record_reader(&read_segment_query));
    d.set_record_reader("ActionItemUpdate", record_reader(&read_action_item_update));
    d.set_record_reader("ExportMeetingRequest", record_reader(&read_export_meeting_request));
    d.set_body("list_meetings", TaskBody(&list_meetings));
    d.set_body("get_meeting", TaskBody(&get_meeting));
    d.set_body("list_meeting_segments", TaskBody(&list_meeting_segments));
    d.set_body("delete_meeting", TaskBody(&delete_meeting));
    d.set_body("export_meeting", TaskBody(&export_meeting));
    d.set_body("list_open_action_items", TaskBody(&list_open_action_items));
    d.set_body("set_action_item_done", TaskBody(&set_action_item_done));
}

}  // namespace qx::desktop
