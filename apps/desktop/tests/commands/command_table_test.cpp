#include "qx/desktop/commands/command_table.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qx::desktop {
namespace {

// The shared command list the web user interface is generated from.
nlohmann::json shared_command_list() {
    std::ifstream in(QX_COMMANDS_JSON);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// The native table and the shared list name the same commands with the same argument
// keys and types, so that neither the dispatcher, the typed client nor the preview
// drifts from the others.
TEST(CommandTable, MatchesTheSharedCommandList) {
    const auto list = shared_command_list();
    std::map<std::string, std::map<std::string, std::string>> shared;
    for (const auto& c : list.at("commands")) {
        const auto name = c.at("name").get<std::string>();
        EXPECT_FALSE(shared.contains(name)) << "listed twice: " << name;
        shared[name] = c.at("args").get<std::map<std::string, std::string>>();
    }

    std::map<std::string, std::map<std::string, std::string>> native;
    for (const auto& spec : command_table()) {
        auto& args = native[std::string(spec.name)];
        for (const auto& arg : spec.args) args[std::string(arg.key)] = std::string(arg_type_word(arg));
        EXPECT_EQ(args.size(), spec.args.size()) << "argument key repeated in " << spec.name;
    }
    EXPECT_EQ(native.size(), command_table().size()) << "a name is in the table twice";
    EXPECT_EQ(native.size(), 53U);
    EXPECT_EQ(native, shared);
}

TEST(CommandTable, StatesAndNamesAreWellFormed) {
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_GE(spec.name.size(), 7U);
        EXPECT_LE(spec.name.size(), 24U);
        std::set<ManagedState> states(spec.states.begin(), spec.states.end());
        EXPECT_EQ(states.size(), spec.states.size());
    }
    // The order in which states are taken decides which missing one is reported.
    const auto* page = find_command("open_account_page");
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->states.size(), 2U);
    EXPECT_EQ(page->states[0], ManagedState::Account);
    EXPECT_EQ(page->states[1], ManagedState::Engine);
}

}  // namespace
}  // namespace qx::desktop
