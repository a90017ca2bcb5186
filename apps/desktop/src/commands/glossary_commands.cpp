/*
 * Lists, edits and imports glossary terms. The readers turn a JSON record into a typed request,
 * and a command body copies that request and the store pointer into a job for store_job. Commands
 * that change terms go through change_glossary_with, so the engine has reloaded its glossary by
 * the time the caller gets a successful reply. Listing changes nothing and skips the reload.
 */
#include "qx/desktop/commands/glossary_commands.hpp"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/glossary_import.hpp"
#include "qx/desktop/common/arg_reader.hpp"
#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/store/store.hpp"
#include "store_job.hpp"

namespace qx::desktop {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using boost::asio::awaitable;

constexpr const char* kTarget = "qx_desktop_lib::commands";

// read_enum is given these words without their enumerators, so a word's position has to stand for
// its value. Keep both tables in step with the order of GlossaryMode and GlossaryScope.
constexpr std::array<std::string_view, 2> kModes = {"translate", "keepOriginal"};
constexpr std::array<std::string_view, 2> kScopes = {"team", "personal"};

ArgResult<GlossaryScope> read_scope(const Json& v) { return read_enum<GlossaryScope>(v, kScopes); }

awaitable<CommandResult> list_glossary(const CommandCall& c) {
    // The query is copied into the job, so the job does not depend on the call object while it
    // runs.
    auto job = [store = c.engine().store(), q = c.arg<store::GlossaryQuery>("request")] {
        return store->list_glossary(q);
    };
    auto terms = co_await store_job(std::move(job));
    if (!terms) co_return std::unexpected(std::move(terms.error()));
    // Created as an array up front, so that an empty glossary is answered with [] and not with
    // null.
    OJson out = OJson::array();
    for (const auto& term : *terms) out.push_back(term);
    co_return out;
}

// Runs a store job that changes the glossary; on success the engine reloads it before
// the reply is made.
template <class F>
auto change_glossary_with(const CommandCall& c, F job) -> decltype(store_job(std::move(job))) {
    auto done = co_await store_job(std::move(job));
    // A failed job skips the reload and its error goes back unchanged. What the reload returns is
    // not used: the reply is about the store's change.
    if (done) co_await c.engine().reload_glossary();
    co_return done;
}

// For commands whose reply is simply the job's own result as JSON. The import calls
// change_glossary_with itself because it needs the typed row counts first.
template <class F>
awaitable<CommandResult> change_glossary(const CommandCall& c, F job) {
    co_return json_reply(co_await change_glossary_with(c, std::move(job)));
}

awaitable<CommandResult> upsert_glossary_term(const CommandCall& c) {
    auto job = [store = c.engine().store(), input = c.arg<store::GlossaryTermInput>("request")] {
        return store->upsert_glossary_term(input);
    };
    co_return co_await change_glossary(c, std::move(job));
}

awaitable<CommandResult> delete_glossary_term(const CommandCall& c) {
    auto job = [store = c.engine().store(), id = c.arg<std::string>("id")] { return store->delete_glossary_term(id); };
    co_return co_await change_glossary(c, std::move(job));
}

awaitable<CommandResult> import_glossary(const CommandCall& c) {
    auto job = [store = c.engine().store(), r = c.arg<ImportGlossaryRequest>("request")] {
        return import_glossary_csv(*store, r.csv, r.source_lang, r.target_lang, r.scope);
    };
    // Rows stored before a store failure stay stored: the engine reloads the glossary and
    // the reply counts them, with the rows that were not stored as skipped.
    auto rows = co_await change_glossary_with(c, std::move(job));
    // The import itself returns an error only when it stored nothing: the file was refused for its
    // size or its number of terms, or the store failed before the first term went in.
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // A partial import is still a successful reply. If 500 terms were read and the store failed
    // after 200, the caller gets imported 200 and skipped 300, while the cause goes only to the
    // log.
    if (rows->stopped_by) {
        log::warn(kTarget, "glossary import stopped by a store failure",
                  {{"imported", rows->imported}, {"skipped", rows->skipped},
                   {"error", log::Display{rows->stopped_by->message()}}});
    }
    OJson out = OJson::object();
    out["imported"] = rows->imported;
    out["skipped"] = rows->skipped;
    co_return out;
}

}  // namespace

// The index given to the callback is the field's position in kFields, so the table and the switch
// must change together. The default label stands for the last field: a fifth entry without its own
// case would be written to target_lang.
ArgResult<store::GlossaryQuery> read_glossary_query(const Json& value) {
    static constexpr RecordField kFields[] = {{"scope", Presence::Nullable},
                                              {"search", Presence::Nullable},
                                              {"sourceLang", Presence::Nullable},
                                              {"targetLang", Presence::Nullable}};
    store::GlossaryQuery out;
    auto err = read_record(value, {"GlossaryQuery", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign_nullable(out.scope, v, read_scope);
            case 1: return assign_nullable(out.search, v, json::read<std::string>);
            case 2: return assign_nullable(out.source_lang, v, read_language);
            default: return assign_nullable(out.target_lang, v, read_language);
        }
    });
    return finish(std::move(err), std::move(out));
}

// Only id and target are marked nullable. The case numbers follow the table, so "mode", the fourth
// entry, is case 3.
ArgResult<store::GlossaryTermInput> read_glossary_term_input(const Json& value) {
    static constexpr RecordField kFields[] = {{"id", Presence::Nullable},
                                              {"source"},
                                              {"target", Presence::Nullable},
                                              {"mode"},
                                              {"scope"},
                                              {"sourceLang"},
                                              {"targetLang"}};
    store::GlossaryTermInput out;
    auto err = read_record(value, {"GlossaryTermInput", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign_nullable(out.id, v, json::read<std::string>);
            case 1: return assign(out.source, json::read<std::string>(v));
            case 2: return assign_nullable(out.target, v, json::read<std::string>);
            case 3: return assign(out.mode, read_enum<GlossaryMode>(v, kModes));
            case 4: return assign(out.scope, read_scope(v));
            case 5: return assign(out.source_lang, read_language(v));
            default: return assign(out.target_lang, read_language(v));
        }
    });
    return finish(std::move(err), std::move(out));
}

// The csv field carries the file's text, not a path, and its size is checked later by the import.
// The scope is only a fallback: with "personal" here, a row whose fourth column says "team" still
// becomes a team term, and a row with that column blank becomes personal.
ArgResult<ImportGlossaryRequest> read_import_glossary_request(const Json& value) {
    static constexpr RecordField kFields[] = {{"csv"}, {"sourceLang"}, {"targetLang"}, {"scope"}};
    ImportGlossaryRequest out;
    auto err = read_record(value, {"ImportGlossaryRequest", kFields}, [&](std::size_t i, const Json& v) {
        switch (i) {
            case 0: return assign(out.csv, json::read<std::string>(v));
            case 1: return assign(out.source_lang, read_language(v));
            case 2: return assign(out.target_lang, read_language(v));
            default: return assign(out.scope, read_scope(v));
        }
    });
    return finish(std::move(err), std::move(out));
}

// Each record that a body fetches as "request" needs its reader registered here.
void install_glossary_commands(CommandDispatcher& d) {
    d.set_record_reader("GlossaryQuery", record_reader(&read_glossary_query));
    d.set_record_reader("GlossaryTermInput", record_reader(&read_glossary_term_input));
    d.set_record_reader("ImportGlossaryRequest", record_reader(&read_import_glossary_request));
    d.set_body("list_glossary", TaskBody(&list_glossary));
    d.set_body("upsert_glossary_term", TaskBody(&upsert_glossary_term));
    d.set_body("delete_glossary_term", TaskBody(&delete_glossary_term));
    d.set_body("import_glossary_csv", TaskBody(&import_glossary));
}

}  // namespace qx::desktop
