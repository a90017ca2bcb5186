#pragma once

// Which applications are meeting applications, and which of the system's audio processes
// belong to each of them.
//
// The knowledge is a fixed table of 19 applications (meeting clients and browsers) matched
// by lower-cased bundle-identifier prefixes; the longest matching prefix wins, the earlier
// entry on a tie. Helper processes without a bundle identifier of their own (renderers,
// audio services) are counted with the application responsible for them.
//
//     for (const qxak::DetectedMeetingApp& app : qxak::DetectedMeetingApp::detect()) {
//         bool in_call = app.in_call();
//     }
//     qxak::BundleMatcher::for_bundle_id("com.apple.FaceTime").matches("com.apple.avconferenced");  // true
//
// Nothing here fails: platform errors only shorten the results.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "simplat/types.hpp"

namespace qxak {

struct MeetingAppDefinition {
    std::string name;                   // shown when the application is not running
    std::string bundle_id;              // as written in the table
    std::vector<std::string> prefixes;  // lower-cased: the bundle id first, then the extra ones
    bool is_browser = false;

    bool operator==(const MeetingAppDefinition&) const = default;

    // The shared table, built once on first use.
    [[nodiscard]] static const std::vector<MeetingAppDefinition>& table();
};

class BundleMatcher {
public:
    struct AppRule {
        MeetingAppDefinition definition;
    };
    struct PrefixRule {
        std::string prefix;  // lower-cased
    };
    using Rule = std::variant<AppRule, PrefixRule>;

    // The definition whose longest entry starts the lower-cased identifier; none for an
    // empty identifier or when nothing matches. Points into `table`.
    [[nodiscard]] static const MeetingAppDefinition* best_definition(std::string_view bundle_id,
                                                                     const std::vector<MeetingAppDefinition>& table);

    // The app rule of the first definition whose bundle id equals `bundle_id` ignoring
    // case, else the prefix rule of the lower-cased identifier.
    [[nodiscard]] static BundleMatcher for_bundle_id(std::string_view bundle_id);

    // Whether a process with this bundle identifier belongs to the requested target.
    [[nodiscard]] bool matches(std::string_view candidate) const;

    [[nodiscard]] const Rule& rule() const { return rule_; }
    // A text for messages: the definition's bundle id or the prefix.
    [[nodiscard]] std::string description() const;

private:
    BundleMatcher(Rule rule, const std::vector<MeetingAppDefinition>& table) : rule_(std::move(rule)), table_(&table) {}

    Rule rule_;
    const std::vector<MeetingAppDefinition>* table_;
};

struct AudioProcessInfo {
    simplat::ObjectId object = simplat::kNoObject;
    std::int32_t pid = 0;             // always > 0
    std::string bundle_id;            // empty when unknown
    std::int32_t responsible_pid = 0; // 0 when unknown
    bool running_input = false;
    bool running_output = false;

    bool operator==(const AudioProcessInfo&) const = default;

    // Every audio process object of the system except this process's own, in list order.
    [[nodiscard]] static std::vector<AudioProcessInfo> all();
};

// The process responsible for `pid`; 0 when unknown or when the platform lacks the lookup.
[[nodiscard]] std::int32_t responsible_pid(std::int32_t pid);

// Resolves a pid to a bundle identifier: first from a process list (entries with an
// identifier; a later entry of the same pid wins), then from the running-application
// registry.
class BundleResolver {
public:
    explicit BundleResolver(const std::vector<AudioProcessInfo>& processes);
    [[nodiscard]] std::optional<std::string> operator()(std::int32_t pid) const;

private:
    std::unordered_map<std::int32_t, std::string> known_;
};

using PidResolver = std::function<std::optional<std::string>(std::int32_t pid)>;

// Groups processes under the definitions they belong to (by their own bundle identifier,
// else by their responsible process's), keyed by the definition's bundle id, in list order.
[[nodiscard]] std::map<std::string, std::vector<AudioProcessInfo>> group_processes(
    const std::vector<AudioProcessInfo>& processes, const std::vector<MeetingAppDefinition>& table,
    const PidResolver& resolve);

struct DetectedMeetingApp {
    MeetingAppDefinition definition;
    std::string name;                        // the running application's name, else the definition's
    std::int32_t pid = 0;                    // 0 when unknown
    std::vector<AudioProcessInfo> processes; // in enumeration order

    [[nodiscard]] bool in_call() const;          // some process runs input
    [[nodiscard]] bool producing_audio() const;  // some process runs output

    // The meeting applications that run (registry) or whose processes do audio, in table order.
    [[nodiscard]] static std::vector<DetectedMeetingApp> detect();
};

}  // namespace qxak
