#pragma once

// The glossary commands: list_glossary, upsert_glossary_term, delete_glossary_term and
// import_glossary_csv. A command that changed the glossary has the engine reload it
// before replying, so a running session works with the change at once.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qx/desktop/commands/command_args.hpp"
#include "qx/model/glossary_term.hpp"
#include "qx/store/glossary_query.hpp"
#include "qx/store/glossary_term_input.hpp"

namespace qx::desktop {

class CommandDispatcher;

struct ImportGlossaryRequest {
    std::string csv;
    Language source_lang = Language::En;
    Language target_lang = Language::Zh;
    GlossaryScope scope = GlossaryScope::Personal;  // of rows that name none
};

[[nodiscard]] ArgResult<store::GlossaryQuery> read_glossary_query(const nlohmann::json& value);
[[nodiscard]] ArgResult<store::GlossaryTermInput> read_glossary_term_input(const nlohmann::json& value);
[[nodiscard]] ArgResult<ImportGlossaryRequest> read_import_glossary_request(const nlohmann::json& value);

// Installs the bodies of the four commands and the readers of their records.
void install_glossary_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
