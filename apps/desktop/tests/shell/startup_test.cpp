/*
 * Checks the pieces the application is started from: the ordered list of startup steps, the data
 * folder, and the choices read from environment, configuration and disk. The functions take their
 * environment as a reader, so env_of replaces the real one with a fixed map and no test depends on
 * the machine's variables. Folders are temporary, and log lines are captured where a problem is
 * reported by logging instead of by an error. One test goes further and starts a session on an
 * engine built with the resulting options.
 */
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qx/desktop/shell/startup.hpp"
#include "qx/kit/product_config.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"
#include "session_fixture.hpp"

namespace qx::desktop {
namespace {

// The reader owns its map, so it may outlive the call. A name not in the map gives nullopt, while
// one set to "" gives an empty string; several tests below depend on that difference.
EnvReader env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Startup, StepsRunInOrderAndAFailureStopsTheRest) {
    const std::vector<std::string> names = {"tray state", "logging", "database", "account", "meter record",
                                            "engine",     "tray icon", "sync",   "deep links", "windows"};
    // Runs one round past the last index: when failing equals names.size(), no step matches it and
    // the whole list succeeds.
    for (std::size_t failing = 0; failing <= names.size(); ++failing) {
        std::vector<std::string> ran;
        std::vector<StartupStep> steps;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The index is captured by value because the steps run after this loop, when its
            // variable is gone; the rest is still alive and is captured by reference.
            steps.push_back({names[i], [&, i]() -> std::expected<void, std::string> {
                                 ran.push_back(names[i]);
                                 if (i == failing) return std::unexpected(std::string("boom"));
                                 return {};
                             }});
        }
        auto done = run_startup(steps);
        // The failing step itself counts as run. With failing at 2, three steps run and the error
        // is "database: boom"; with failing at 10, the minimum caps the count at the ten names.
        const std::size_t expected_runs = std::min(failing + 1, names.size());
        EXPECT_EQ(ran, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(expected_runs)));
        if (failing < names.size()) {
            EXPECT_EQ(done.error(), names[failing] + ": boom");
        } else {
            EXPECT_TRUE(done.has_value());
        }
    }
}

TEST(Startup, DataFolderFollowsTheDesktopRules) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> expected;
    };
    // A relative or empty XDG_DATA_HOME is passed over for .local/share under HOME, and with
    // neither variable there is no folder at all.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/io.orvandelle.desktop"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/io.orvandelle.desktop"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/io.orvandelle.desktop"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = data_folder(env_of(c.env));
        if (c.expected) {
            EXPECT_EQ(folder.value(), *c.expected);
        } else {
            EXPECT_FALSE(folder.has_value());
        }
    }
}

TEST(Startup, OldMeterRecordIsRemovedOnceAndFailuresOnlyWarn) {
    qx::testing::TempDir dir;
    qx::testing::LogCapture logs;
    remove_legacy_meter_record(dir.path());  // absent: silent
    EXPECT_TRUE(logs.lines().empty());

    std::ofstream(dir.path() / "meter.json") << "{}";
    remove_legacy_meter_record(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "meter.json"));
    // The removal is logged, unlike the first call, which found nothing and stayed silent.
    EXPECT_TRUE(logs.contains(log::Level::info, "qx_desktop_lib::meter", "removed the old meter record"));

    // Something that cannot be removed as a file (a folder with content) is only a warning.
    std::filesystem::create_directories(dir.path() / "meter.json" / "inside");
    logs.clear();
    remove_legacy_meter_record(dir.path());
    auto warned = logs.find("could not remove the old meter record");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    ASSERT_NE(warned[0].field("error"), nullptr);
    // The error stands in the written line exactly as in the field, without quotes around it.
    EXPECT_NE(warned[0].written.find(" error=" + *warned[0].field("error")), std::string::npos) << warned[0].written;
}

TEST(Startup, LlmModelOverrideNeedsANonEmptyWellFormedValue) {
    EXPECT_EQ(llm_model_override(env_of({{"QX_LLM_MODEL", "gpt-x"}})), "gpt-x");
    EXPECT_EQ(llm_model_override(env_of({{"QX_LLM_MODEL", ""}})), std::nullopt);
    // These two bytes are not valid UTF-8, and such a value is treated like an unset one.
    EXPECT_EQ(llm_model_override(env_of({{"QX_LLM_MODEL", "\xff\xfe"}})), std::nullopt);
    EXPECT_EQ(llm_model_override(env_of({})), std::nullopt);
}

TEST(Startup, VoiceprintModelFromSettingThenResourceThenDataFolderElseWarning) {
    qx::testing::TempDir resources;
    qx::testing::TempDir data;
    qx::testing::LogCapture logs;
    const std::string warning = "voiceprint model missing; speaker labels come from the provider";
    // Puts a placeholder where a model is looked for under the given folder and returns its path.
    // The content is no real model, so the lookup can rest on the file's presence but not on
    // loading it.
    const auto add_model = [](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir / "models");
        std::ofstream(dir / "models" / "voiceprint.onnx") << "x";
        return dir / "models" / "voiceprint.onnx";
    };

    // The setting is handed on unchecked, even when nothing is there.
    EXPECT_EQ(voiceprint_model(env_of({{"QX_VOICEPRINT_MODEL", "/nowhere/m.onnx"}}), resources.path(), data.path()),
              std::filesystem::path("/nowhere/m.onnx"));
    EXPECT_TRUE(logs.find(warning).empty());

    EXPECT_EQ(voiceprint_model(env_of({}), resources.path(), data.path()), std::nullopt);
    EXPECT_EQ(voiceprint_model(env_of({}), std::nullopt, data.path()), std::nullopt);
    // One warning for each of the two lookups above that found nothing.
    EXPECT_EQ(logs.find(warning).size(), 2U);
    EXPECT_TRUE(logs.contains(log::Level::warn, "qx_desktop_lib", warning));

    // A model the user added to the data folder, with or without installed resources.
    const auto users = add_model(data.path());
    EXPECT_EQ(voiceprint_model(env_of({}), std::nullopt, data.path()), users);
    EXPECT_EQ(voiceprint_model(env_of({}), resources.path(), data.path()), users);
    // The installed resource comes first.
    const auto installed = add_model(resources.path());
    EXPECT_EQ(voiceprint_model(env_of({}), resources.path(), data.path()), installed);
    // Still the two from before: a lookup that finds a model adds no warning.
    EXPECT_EQ(logs.find(warning).size(), 2U);
}

TEST(Startup, DeepLinksAreTheArgumentsOfTheConfiguredSchemes) {
    const auto settings = nlohmann::json::parse(R"({"desktop":{"schemes":["meetx","other"]}})");
    const auto schemes = deep_link_schemes(settings);
    EXPECT_EQ(schemes, (std::vector<std::string>{"meetx", "other"}));
    EXPECT_EQ(deep_links({"--flag", "meetx://auth/callback?code=1", "orvandelle://x", "other:y", "meetx:", "a=meetx:b"},
                         schemes),
              (std::vector<std::string>{"meetx://auth/callback?code=1", "other:y"}));
    // Missing keys, a value of the wrong type, and entries that are not strings or are empty all
    // lead to an empty list instead of an exception.
    for (const char* broken : {"null", "{}", R"({"desktop":{}})", R"({"desktop":{"schemes":"meetx"}})",
                               R"({"desktop":{"schemes":[1,""]}})"}) {
        SCOPED_TRACE(broken);
        EXPECT_TRUE(deep_link_schemes(nlohmann::json::parse(broken)).empty());
    }
    // The application's own configuration claims "orvandelle".
    EXPECT_EQ(deep_link_schemes(kit::product_config().plugin("deep-link")), std::vector<std::string>{"orvandelle"});
}

// The application lets no mock provider stand in: with nothing configured, a session
// fails to start instead of running on canned subtitles.
TEST(Startup, EngineOptionsLetNoMockProviderStandIn) {
    const auto options = engine_options(env_of({{"QX_LLM_MODEL", "gpt-x"}}), std::filesystem::path("/m.onnx"));
    EXPECT_FALSE(options.mock_allowed);
    EXPECT_EQ(options.llm_model, "gpt-x");
    EXPECT_EQ(options.voiceprint_model, std::filesystem::path("/m.onnx"));
    EXPECT_EQ(options.poll_interval_ms, kEnginePollIntervalMs);

    engine::test::SessionRig rig;  // nothing configured in its credentials
    // The options have to be replaced before the next line moves the parts into the engine; a
    // later change would not reach it.
    rig.parts.options = engine_options(env_of({}), std::nullopt);
    rig.engine = std::make_shared<engine::Engine>(std::move(rig.parts), Settings::defaults());
    auto started = rig.run(rig.engine->start_session(engine::test::zh_en_request(false)));
    ASSERT_FALSE(started);
    // The code matters as much as the failure: it shows that the start was refused for want of a
    // provider, not for some other reason.
    EXPECT_EQ(started.error().code, "provider.not_configured");
}

TEST(Startup, ProviderProxyComesFromTheEnvironment) {
    EXPECT_EQ(provider_proxy(env_of({{"HTTPS_PROXY", "http://p:3128"}})), "http://p:3128");
    // The lower-case name is accepted too, and a value of blanks alone, as in the next check,
    // counts as unset.
    EXPECT_EQ(provider_proxy(env_of({{"https_proxy", "http://q:1"}})), "http://q:1");
    EXPECT_EQ(provider_proxy(env_of({{"HTTPS_PROXY", "  "}})), std::nullopt);
    EXPECT_EQ(provider_proxy(env_of({})), std::nullopt);
}

TEST(Startup, MissingSdkLogsUnavailableAndGivesNoConnector) {
    qx::testing::TempDir exe_dir;
    qx::testing::LogCapture logs;
    // Covers an executable folder that holds no SDK and an unknown executable folder; both have to
    // end the same way.
    for (const auto& dir : {std::optional<std::filesystem::path>(exe_dir.path()),
                            std::optional<std::filesystem::path>()}) {
        logs.clear();
        // The second folder is never created, so neither place can supply an SDK. The caller gets
        // a null connector, and the reason goes to the log at info level, since running without it
        // is no fault.
        EXPECT_EQ(load_aoq_connector(dir, exe_dir.path() / "aoq"), nullptr);
        auto lines = logs.find("aoq unavailable");
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0].level, log::Level::info);
        EXPECT_EQ(lines[0].target, "qx_desktop_lib::aoq");
        EXPECT_EQ(*lines[0].field("error"), "AOQ SDK unavailable: no SDK directory found");
        // Displayed, not quoted.
        EXPECT_TRUE(lines[0].written.ends_with(" error=AOQ SDK unavailable: no SDK directory found\n"))
            << lines[0].written;
    }
}

}  // namespace
}  // namespace qx::desktop
