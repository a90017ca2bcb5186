/*
 * Decides which log events pass, from a comma-separated text such as "info,qx::net=debug". parse
 * turns the items into directives, each a target prefix with a level, and enabled lets the longest
 * matching prefix decide. With that text a debug event of qx::net::tcp passes, while one of qx::db
 * falls to the empty prefix with info and does not. from_env takes the text from QX_LOG and falls
 * back to plain info when it is unset or refused.
 */
#include "qx/log_filter.hpp"

#include <cstdlib>

#include "qx/unicode.hpp"

namespace qx::log {
namespace {

// Lowers only a, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// nullopt: not a level name; the inner nullopt means "off".
std::optional<std::optional<Level>> parse_level(std::string_view s) {
    if (iequals(s, "trace")) return std::optional<Level>(Level::trace);
    if (iequals(s, "debug")) return std::optional<Level>(Level::debug);
    if (iequals(s, "info")) return std::optional<Level>(Level::info);
    if (iequals(s, "warn")) return std::optional<Level>(Level::warn);
    if (iequals(s, "error")) return std::optional<Level>(Level::error);
    if (iequals(s, "off")) return std::optional<Level>();
    return std::nullopt;
}

bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    // After a trailing comma start equals the size and yields one empty item, which is skipped.
    // The last item sets start to size + 1, which ends the loop before substr could throw.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = trim_ascii(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;

        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A level name wins over a target spelled the same: a target called debug has to be
            // written debug=trace.
            if (auto level = parse_level(item)) {
                filter.directives_.push_back({"", *level});
            } else if (valid_target(item)) {
                filter.directives_.push_back({std::string(item), Level::trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        const std::string_view target = item.substr(0, eq);
        const auto level = parse_level(item.substr(eq + 1));
        // One bad item refuses the whole text. Blanks around the equals sign are not trimmed, so
        // "qx = debug" is refused too.
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

Filter Filter::from_env_value(const char* value) {
    if (value != nullptr && unicode::is_well_formed(value)) {
        if (auto f = parse(value)) return std::move(*f);
    }
    return *parse("info");
}

Filter Filter::from_env() { return from_env_value(std::getenv("QX_LOG")); }

// Prefixes are compared by character, not by :: segment, so qx also covers qxfoo. On equal length
// the later directive wins: "qx=info,qx=off" silences qx. Without a match the answer is no, so a
// filter with no directives passes nothing.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best != nullptr && best->level.has_value() && level >= *best->level;
}

}  // namespace qx::log
