#pragma once

// The command dispatcher over a real store in a temporary folder, with an engine that
// hands out that store and counts glossary reloads.

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "qx/account/account.hpp"
#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/store/store.hpp"
#include "qx/testing/recording_window_events.hpp"
#include "qx/testing/temp_dir.hpp"
#include "engine_stub.hpp"

namespace qx::desktop::test {

class StoreEngine final : public QuietEngine {
public:
    explicit StoreEngine(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

    std::shared_ptr<store::Store> store() const override { return store_; }
    boost::asio::awaitable<void> reload_glossary() override {
        ++reloads;
        co_return;
    }

    int reloads = 0;

private:
    std::shared_ptr<store::Store> store_;
};

// A `request` argument that the reader refuses, and the reader's error text.
struct RequestErrorCase {
    const char* name;
    const char* command;
    nlohmann::json request;
    std::string error;
};

struct Reply {
    bool ok = false;
    nlohmann::ordered_json json;
};

class StoreCommandsTest : public ::testing::Test {
protected:
    StoreCommandsTest() {
        auto opened = store::Store::open(dir.path() / "qx.db");
        if (!opened) throw std::runtime_error(opened.error().message());
        store = *opened;
        engine = std::make_shared<StoreEngine>(store);
        dispatcher.states().manage_engine(engine);
        account = std::make_shared<account::Account>(account::AccountOptions{
            .events = std::make_shared<qx::testing::RecordingWindowEvents>(), .executor = io.get_executor()});
        dispatcher.states().manage(ManagedState::Account, account);
    }

    // Invokes a command and runs it to its one reply.
    Reply call(std::string_view name, const nlohmann::json& args) {
        std::vector<Reply> replies;
        EXPECT_TRUE(dispatcher.invoke(name, args, "main", [&](bool ok, std::string text) {
            replies.push_back({ok, nlohmann::ordered_json::parse(text)});
        }));
        io.run();
        io.restart();
        EXPECT_EQ(replies.size(), 1U);
        return replies.empty() ? Reply{} : replies.front();
    }

    // The reply of a command that must succeed.
    nlohmann::ordered_json ok(std::string_view name, const nlohmann::json& args) {
        Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.json.dump();
        return r.json;
    }

    // Each request is refused with the dispatcher's argument error around its text.
    void expect_request_errors(std::span<const RequestErrorCase> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Reply r = call(c.command, {{"request", c.request}});
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.json, fmt::format("invalid args `request` for command `{}`: {}", c.command, c.error));
        }
    }

    // Runs SQL on a second connection, behind the store's back.
    void raw_sql(const std::string& sql, const std::vector<std::string>& params = {}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "qx.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        for (std::size_t i = 0; i < params.size(); ++i) {
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        }
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    qx::testing::TempDir dir;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<StoreEngine> engine;
    boost::asio::io_context io;
    std::shared_ptr<account::Account> account;
    CommandDispatcher dispatcher{io.get_executor()};
};

}  // namespace qx::desktop::test
