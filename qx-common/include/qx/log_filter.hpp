#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/log.hpp"

namespace qx::log {

// Which events are written: a list of directives, each a level name alone (every
// target), a target alone (every level of that target) or "target=level". Level names
// are trace, debug, info, warn, error and off, in lower or upper case. A target
// directive matches every target that begins with its text; of the matching directives
// the one with the longest target decides (the later one on a tie); an event that no
// directive matches is dropped.
//
// Text form: directives separated by commas; spaces around a directive and empty
// directives are ignored, so "" and " " give the filter without directives (drops
// everything). A target is made of ASCII letters, digits, '_', ':' and '-'.
class Filter {
public:
    // The filter with no directive (drops every event).
    Filter() = default;

    // Parses the text form; nullopt when any directive fails to parse.
    [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
    // The filter from the value of QX_LOG (nullptr when unset): the parsed value, or
    // "info" when unset, not valid UTF-8 or not parsable.
    [[nodiscard]] static Filter from_env_value(const char* value);
    // The filter from the QX_LOG environment variable (as from_env_value).
    [[nodiscard]] static Filter from_env();

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;            // empty: every target
        std::optional<Level> level;    // nullopt: off
    };
    std::vector<Directive> directives_;
};

}  // namespace qx::log
