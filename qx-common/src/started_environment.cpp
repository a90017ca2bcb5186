/*
 * Lets the process change its own environment and still list it as it stood before those changes.
 * override_environment notes the earlier value of a variable, and started_environment merges these
 * notes with the live environ, under the same mutex.
 */
#include "qx/started_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace qx {
namespace {

struct Before {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
};

std::mutex g_mutex;
std::vector<Before> g_before;  // guarded by g_mutex; one entry per overridden name

}  // namespace

void override_environment(const char* name, const char* value) {
    std::lock_guard lock(g_mutex);
    // A second override must not be noted, or the value set by the first would pass for the
    // original.
    const bool noted = std::any_of(g_before.begin(), g_before.end(), [&](const Before& b) { return b.name == name; });
    if (!noted) {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        const char* now = std::getenv(name);
        g_before.push_back(Before{name, now != nullptr ? std::optional<std::string>(now) : std::nullopt});
    }
    ::setenv(name, value, 1);
}

std::vector<std::string> started_environment() {
    std::lock_guard lock(g_mutex);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool overridden =
            std::any_of(g_before.begin(), g_before.end(), [&](const Before& b) { return b.name == name; });
        if (!overridden) out.emplace_back(entry);
    }
    for (const Before& b : g_before) {
        // A variable that was unset before its override is left out altogether.
        if (b.value) out.push_back(b.name + "=" + *b.value);
    }
    return out;
}

}  // namespace qx
