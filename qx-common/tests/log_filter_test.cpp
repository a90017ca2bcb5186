#include "qx/log_filter.hpp"

#include <gtest/gtest.h>

namespace {

using qx::log::Filter;
using qx::log::Level;

struct FilterCase {
    const char* env;  // nullptr: QX_LOG unset
    Level level;
    const char* target;
    bool enabled;
};

TEST(LogFilterTest, DirectiveTable) {
    const FilterCase cases[] = {
        // Unset: info and above of every target.
        {nullptr, Level::info, "qx_engine", true},
        {nullptr, Level::warn, "qx_desktop_lib::meter", true},
        {nullptr, Level::error, "x", true},
        {nullptr, Level::debug, "qx_engine", false},
        {nullptr, Level::trace, "qx_engine", false},
        // A target at debug plus a bare level.
        {"qx_engine=debug,info", Level::debug, "qx_engine::engine", true},
        {"qx_engine=debug,info", Level::debug, "qx_engine", true},
        {"qx_engine=debug,info", Level::trace, "qx_engine::engine", false},
        {"qx_engine=debug,info", Level::debug, "qx_desktop_lib", false},
        {"qx_engine=debug,info", Level::info, "qx_desktop_lib", true},
        // One malformed directive: the whole value is ignored, plain "info".
        {"qx_engine=debug,info,qx engine", Level::debug, "qx_engine", false},
        {"qx_engine=debug,info,qx engine", Level::info, "qx_desktop_lib", true},
        {"qx_engine=verbose", Level::debug, "qx_engine", false},
        {"qx_engine=verbose", Level::info, "qx_engine", true},
        {"=debug", Level::info, "a", true},
        {"=debug", Level::debug, "a", false},
        {"qx_engine=", Level::debug, "qx_engine", false},
        {"a=b=c", Level::info, "a", true},
        {"\xff", Level::info, "a", true},  // not valid text
        {"\xff", Level::debug, "a", false},
        // Empty: no directive, everything dropped.
        {"", Level::error, "qx_desktop_lib", false},
        {" , ", Level::error, "qx_desktop_lib", false},
        // A target alone enables every level of that target only.
        {"qx_engine", Level::trace, "qx_engine::stream", true},
        {"qx_engine", Level::error, "qx_desktop_lib", false},
        // Level names in either case; "off".
        {"WARN", Level::warn, "a", true},
        {"WARN", Level::info, "a", false},
        {"Debug", Level::debug, "a", true},
        {"off", Level::error, "a", false},
        {"info,qx_engine=off", Level::error, "qx_engine::stream", false},
        {"info,qx_engine=OFF", Level::error, "qx_desktop_lib", true},
        // The longest matching target decides, whatever the order.
        {"qx_engine::stream=trace,qx=error", Level::trace, "qx_engine::stream", true},
        {"qx_engine::stream=trace,qx=error", Level::warn, "qx_engine::engine", false},
        {"qx_engine::stream=trace,qx=error", Level::error, "qx_engine::engine", true},
        {"qx=error,qx_engine=trace,warn", Level::info, "other", false},
        // Target matching is by text prefix.
        {"qx_engine=trace", Level::trace, "qx_engine_extra", true},
        {"qx_engine=trace", Level::error, "qx_engin", false},
        // On a tie the later directive decides.
        {"qx=debug,qx=error", Level::warn, "qx", false},
        // Spaces around directives and empty directives are ignored.
        {" qx_engine=debug , info ,", Level::debug, "qx_engine", true},
        {"qx_engine=debug,,info", Level::info, "a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "QX_LOG=" << (c.env ? c.env : "<unset>") << " target=" << c.target
                                        << " level=" << qx::log::level_name(c.level));
        EXPECT_EQ(Filter::from_env_value(c.env).enabled(c.level, c.target), c.enabled);
    }
}

TEST(LogFilterTest, ParseRejectsMalformedDirectives) {
    for (const char* bad : {"qx engine", "a=", "=info", "a=info=b", "a=7", "qx.engine=info", "a=info,b=nope"}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
    for (const char* good : {"", "info", "a", "a::b-c=TRACE", "a=off,b=warn"}) {
        EXPECT_TRUE(Filter::parse(good).has_value()) << good;
    }
}

TEST(LogFilterTest, DefaultFilterDropsEverything) {
    EXPECT_FALSE(Filter().enabled(Level::error, "a"));
}

}  // namespace
