// An import through the command reaches a session that is running on the real engine.

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/engine/piece_store.hpp"
#include "qx/engine/session_controls.hpp"
#include "session_fixture.hpp"

namespace qx::desktop::test {
namespace {

class LiveGlossaryImportTest : public ::testing::Test, public engine::test::SessionRig {
protected:
    // The engine takes the rig's parts by move, so they must not be read after this line. The test
    // body still reaches the store and io context through their own members.
    LiveGlossaryImportTest() { engine = std::make_shared<engine::Engine>(std::move(parts), Settings::defaults()); }

    // The glossary hits of a final "them" line in the running session.
    std::vector<GlossaryHit> hits_of(const std::string& item, const std::string& text) {
        const auto live = engine->controls();
        EXPECT_TRUE(live && live->pieces);
        if (!live || !live->pieces) return {};
        // The line has to be written as a draft first and then finalized, because the hits come
        // back from finalizing.
        return live->pieces->with([&](engine::PieceStore& p) {
            (void)p.upsert_target(Channel::Them, item, text, std::nullopt, Language::Zh);
            return p.finalize(Channel::Them, item, Language::Zh).glossary_hits;
        });
    }
};

TEST_F(LiveGlossaryImportTest, TheRunningSessionUsesTheImportedTermsWhenTheReplyArrives) {
    auto started = run(engine->start_session(engine::test::zh_en_request(false)));
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
    // The same sentence gives no hit before the import, so the hit found later can only come from
    // the imported term.
    EXPECT_TRUE(hits_of("before", "用 Kubernetes 部署").empty());

    CommandDispatcher dispatcher(ioc.get_executor());
    dispatcher.states().manage_engine(std::make_shared<EngineCommands>(engine));
    std::promise<std::pair<bool, std::string>> reply;
    // The CSV holds a header and one row, which makes the expected counts one imported and none
    // skipped.
    const nlohmann::json args = {
        {"request", {{"csv", "source\nKubernetes\n"}, {"sourceLang", "en"}, {"targetLang", "zh"}, {"scope", "team"}}}};
    ASSERT_TRUE(dispatcher.invoke("import_glossary_csv", args, "main",
                                  [&](bool ok, std::string json) { reply.set_value({ok, std::move(json)}); }));
    // Waiting here fixes the order under test: the next line is finalized only once the reply has
    // arrived, with no further wait for the session to catch up.
    const auto [ok, json] = reply.get_future().get();
    ASSERT_TRUE(ok) << json;
    EXPECT_EQ(json, R"({"imported":1,"skipped":0})");

    const auto terms = store->list_glossary();
    ASSERT_TRUE(terms && terms->size() == 1U);
    const auto hits = hits_of("after", "用 Kubernetes 部署");
    ASSERT_EQ(hits.size(), 1U);
    // Comparing ids ties the session's hit to the row in the store, not just to equal text.
    EXPECT_EQ(hits[0].term_id, terms->front().id);
}

}  // namespace
}  // namespace qx::desktop::test
