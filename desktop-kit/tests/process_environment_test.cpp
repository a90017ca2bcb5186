#include "qx/kit/process_environment.hpp"
#include "qx/kit/gdk_backend.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "qx/started_environment.hpp"

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_or_unset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::optional<std::string> started(const char* name) {
    const std::string key = std::string(name) + "=";
    for (const std::string& entry : qx::started_environment()) {
        if (entry.starts_with(key)) return entry.substr(key.size());
    }
    return std::nullopt;
}

// The pages' script engine goes without its last tier unless the user gave the option a
// value; programs started for the user get the option as it was. (The user's choice
// first: what a variable was before its first override is kept for the process's life,
// so after the first override only the value set is checked.)
TEST(ProcessEnvironment, PagesGoWithoutTheScriptEnginesLastTierUnlessTheUserChose) {
    const auto before = env(qx::kit::kScriptEngineLastTierOption);
    // Without an X display, so that prepare_process_environment() leaves GDK_BACKEND
    // alone: an override here would stand for the GDK backend test too.
    const auto display = env("DISPLAY");
    ::unsetenv("DISPLAY");
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::string set;
        bool check_started;
        std::optional<std::string> started;
    };
    const Case cases[] = {
        {"the user's choice", "1", "1", true, "1"},
        {"unset", std::nullopt, "0", true, std::nullopt},
        {"empty, which the engine rejects", "", "0", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset(qx::kit::kScriptEngineLastTierOption, c.given);
        qx::kit::prepare_process_environment();
        EXPECT_EQ(env(qx::kit::kScriptEngineLastTierOption), c.set);
        if (c.check_started) {
            EXPECT_EQ(started(qx::kit::kScriptEngineLastTierOption), c.started);
        }
        // Set once only: a second call (the kit's own, after the program's) changes nothing.
        qx::kit::prepare_process_environment();
        EXPECT_EQ(env(qx::kit::kScriptEngineLastTierOption), c.set);
    }
    set_or_unset(qx::kit::kScriptEngineLastTierOption, before);
    set_or_unset("DISPLAY", display);
}

TEST(GdkBackend, X11FirstWhereAnXDisplayIsNamedWithWaylandAsTheFallbackAndTheUsersChoiceKept) {
    const auto display = env("DISPLAY");
    const auto backend = env("GDK_BACKEND");
    struct Case {
        const char* name;
        std::optional<std::string> display;
        std::optional<std::string> backend;
        std::optional<std::string> chosen;
    };
    // An X display that is set but cannot be reached (a stale DISPLAY on a Wayland
    // desktop) must not fail the start: GDK then falls back to Wayland.
    // (The user's choice first: what a variable was before its first override is kept
    // for the process's life.)
    const Case cases[] = {
        {"the user's choice", ":5", "wayland", "wayland"},
        {"an X display named", ":5", std::nullopt, "x11,wayland"},
        {"an empty DISPLAY", "", std::nullopt, std::nullopt},
        {"no X display", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset("DISPLAY", c.display);
        set_or_unset("GDK_BACKEND", c.backend);
        qx::kit::choose_gdk_backend();
        EXPECT_EQ(env("GDK_BACKEND"), c.chosen);
        // Programs launched for the user get the variable as it was.
        EXPECT_EQ(started("GDK_BACKEND").has_value(), c.backend.has_value());
    }
    set_or_unset("DISPLAY", display);
    set_or_unset("GDK_BACKEND", backend);
}

// An empty value given by the user counts as none for both variables (GDK opens no
// display with an empty GDK_BACKEND, the script engine rejects an empty option), and
// the programs started for the user get it back empty. Each case runs in a process of
// its own: what a variable was before its first override is kept for the process's life.
TEST(ProcessEnvironmentDeathTest, AnEmptyValueCountsAsNoneAndIsStartedEmpty) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* variable;
        const char* set;
    };
    const Case cases[] = {
        {"the script engine's option", qx::kit::kScriptEngineLastTierOption, "0"},
        {"the GDK backend, with an X display named", "GDK_BACKEND", qx::kit::kPreferredGdkBackends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::setenv("DISPLAY", ":5", 1);
                ::setenv(c.variable, "", 1);
                qx::kit::prepare_process_environment();
                const bool set_as_asked = env(c.variable) == std::optional<std::string>(c.set);
                const bool started_empty = started(c.variable) == std::optional<std::string>("");
                std::fprintf(stderr, "set %s, started %s\n", env(c.variable).value_or("(unset)").c_str(),
                             started(c.variable).value_or("(unset)").c_str());
                std::_Exit(set_as_asked && started_empty ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
