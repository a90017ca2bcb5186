/*
 * Works out which known meeting apps are open or using audio, and which audio processes belong to
 * each of them. A static table gives each app a list of lowercased bundle id prefixes, and the
 * longest matching prefix decides the app. Detection takes a snapshot of the audio processes,
 * groups them by app, falling back to the responsible process when a process's own id matches
 * nothing, and then walks the table to join the groups with the running apps. BundleMatcher
 * applies the same longest-prefix choice to single candidates. Pointers to definitions refer into
 * the table passed in, so that table must outlive them.
 */
#include "qxak/meeting_apps.hpp"

#include <algorithm>

#include "qx/unicode.hpp"
#include "qxak/platform.hpp"
#include "qxak/properties.hpp"
#include "simplat/process.hpp"

namespace qxak {

namespace {

MeetingAppDefinition define(std::string name, std::string bundle_id, std::vector<std::string> extra,
                            bool is_browser = false) {
    // The app's own id is the first prefix. Prefixes are lowercased here because best_definition
    // lowercases only the candidate, so a prefix with a capital letter would never match.
    std::vector<std::string> prefixes{qx::unicode::to_lower(bundle_id)};
    for (const std::string& prefix : extra) {
        prefixes.push_back(qx::unicode::to_lower(prefix));
    }
    return MeetingAppDefinition{std::move(name), std::move(bundle_id), std::move(prefixes), is_browser};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return qx::unicode::to_lower(a) == qx::unicode::to_lower(b);
}

}  // namespace

// Built once, on first use, and kept for the life of the process, which lets matchers refer to it.
// Row order sets the order of detect()'s result and settles ties between equal prefixes. Bundle
// ids must differ between rows, as groups are keyed by them; names may repeat, as the two WhatsApp
// rows do.
const std::vector<MeetingAppDefinition>& MeetingAppDefinition::table() {
    static const std::vector<MeetingAppDefinition> kTable{
        define("Zoom", "us.zoom.xos", {"us.zoom."}),
        define("Microsoft Teams", "com.microsoft.teams2", {}),
        define("Microsoft Teams (classic)", "com.microsoft.teams", {}),
        define("\u98DE\u4E66", "com.electron.lark", {}),
        define("Lark", "com.larksuite.larkApp", {}),
        define("\u817E\u8BAF\u4F1A\u8BAE", "com.tencent.meeting", {"com.tencent.wemeet"}),
        define("\u4F01\u4E1A\u5FAE\u4FE1", "com.tencent.WeWorkMac", {"com.tencent.wwmapp"}),
        define("\u9489\u9489", "com.alibaba.DingTalkMac", {}),
        define("Slack", "com.tinyspeck.slackmacgap", {}),
        define("Discord", "com.hnc.Discord", {}),
        define("WhatsApp", "net.whatsapp.WhatsApp", {}),
        define("WhatsApp", "WhatsApp", {}),
        define("FaceTime", "com.apple.FaceTime", {"com.apple.avconferenced"}),
        define("Google Chrome", "com.google.Chrome", {}, true),
        define("Microsoft Edge", "com.microsoft.edgemac", {}, true),
        define("Safari", "com.apple.Safari", {}, true),
        define("Arc", "company.thebrowser.Browser", {}, true),
        define("Firefox", "org.mozilla.firefox", {}, true),
        define("Brave", "com.brave.Browser", {}, true),
    };
    return kTable;
}

// Picks the definition with the longest prefix that starts the id. "com.microsoft.teams2.helper"
// starts with both "com.microsoft.teams" (19 characters) and "com.microsoft.teams2" (20), so it
// goes to the newer Teams whatever the row order. An empty id matches nothing.
const MeetingAppDefinition* BundleMatcher::best_definition(std::string_view bundle_id,
                                                           const std::vector<MeetingAppDefinition>& table) {
    const std::string lower = qx::unicode::to_lower(bundle_id);
    if (lower.empty()) {
        return nullptr;
    }
    const MeetingAppDefinition* best = nullptr;
    std::size_t best_length = 0;
    for (const MeetingAppDefinition& definition : table) {
        for (const std::string& prefix : definition.prefixes) {
            // The strict comparison keeps the earlier row when two prefixes have the same length.
            if (lower.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
                best = &definition;
                best_length = prefix.size();
            }
        }
    }
    return best;
}

// An id that equals a table row, ignoring case, stands for the whole app, so "us.zoom.xos" also
// covers "us.zoom.helper" through the extra prefix. Any other id becomes a plain lowercased
// prefix.
BundleMatcher BundleMatcher::for_bundle_id(std::string_view bundle_id) {
    const auto& table = MeetingAppDefinition::table();
    for (const MeetingAppDefinition& definition : table) {
        if (equal_ignoring_case(definition.bundle_id, bundle_id)) {
            return BundleMatcher(AppRule{definition}, table);
        }
    }
    return BundleMatcher(PrefixRule{qx::unicode::to_lower(bundle_id)}, table);
}

bool BundleMatcher::matches(std::string_view candidate) const {
    if (candidate.empty()) {
        return false;
    }
    if (const auto* prefix = std::get_if<PrefixRule>(&rule_)) {
        // The empty prefix is excluded because every string starts with it, and the matcher would
        // then accept all candidates.
        return !prefix->prefix.empty() && qx::unicode::to_lower(candidate).starts_with(prefix->prefix);
    }
    // The app must be the best match and not just a match, so a matcher for classic Teams refuses
    // "com.microsoft.teams2" although that id starts with its prefix.
    const MeetingAppDefinition* best = best_definition(candidate, *table_);
    return best != nullptr && *best == std::get<AppRule>(rule_).definition;
}

std::string BundleMatcher::description() const {
    if (const auto* prefix = std::get_if<PrefixRule>(&rule_)) {
        return prefix->prefix;
    }
    return std::get<AppRule>(rule_).definition.bundle_id;
}

// Zero means unknown, whether the platform has no lookup function or the lookup returned a value
// below 1. group_processes relies on this when it tests for a positive pid.
std::int32_t responsible_pid(std::int32_t pid) {
    const simplat::ResponsiblePidFn lookup = responsible_pid_function();
    if (lookup == nullptr) {
        return 0;
    }
    const std::int32_t responsible = lookup(pid);
    return responsible < 1 ? 0 : responsible;
}

std::vector<AudioProcessInfo> AudioProcessInfo::all() {
    using namespace simplat;
    const std::int32_t own = platform().own_pid();
    std::vector<AudioProcessInfo> result;
    for (const ObjectId object : object_list(kSystemObject, prop::kProcessObjects, scope::kGlobal)) {
        const auto pid = value_property<std::int32_t>(object, prop::kProcessPid);
        // Objects without a readable, positive pid are dropped, and so is this process itself.
        if (!pid || *pid <= 0 || *pid == own) {
            continue;
        }
        AudioProcessInfo info;
        info.object = object;
        info.pid = *pid;
        // A missing id becomes empty and the process is kept, since it may still be placed through
        // its responsible process.
        info.bundle_id = string_property(object, prop::kProcessBundleId, scope::kGlobal).value_or("");
        // The qualified name is needed: inside this member function the bare name would find the
        // data member, not the free function.
        info.responsible_pid = qxak::responsible_pid(*pid);
        // A flag that cannot be read counts as not running.
        info.running_input = value_property<std::uint32_t>(object, prop::kProcessRunningInput).value_or(0) != 0;
        info.running_output = value_property<std::uint32_t>(object, prop::kProcessRunningOutput).value_or(0) != 0;
        result.push_back(std::move(info));
    }
    return result;
}

BundleResolver::BundleResolver(const std::vector<AudioProcessInfo>& processes) {
    for (const AudioProcessInfo& process : processes) {
        // Processes without an id are left out, so that a lookup of their pid goes on to ask the
        // platform.
        if (!process.bundle_id.empty()) {
            known_[process.pid] = process.bundle_id;
        }
    }
}

std::optional<std::string> BundleResolver::operator()(std::int32_t pid) const {
    if (const auto it = known_.find(pid); it != known_.end()) {
        return it->second;
    }
    if (const auto app = platform().running_app_for_pid(pid); app && !app->bundle_id.empty()) {
        return app->bundle_id;
    }
    return std::nullopt;
}

// Groups are keyed by the table's bundle id, not the process's own. A process with an unlisted id
// whose responsible pid resolves to "com.google.Chrome" lands in the Chrome group. A process that
// matches neither way is dropped.
std::map<std::string, std::vector<AudioProcessInfo>> group_processes(const std::vector<AudioProcessInfo>& processes,
                                                                     const std::vector<MeetingAppDefinition>& table,
                                                                     const PidResolver& resolve) {
    std::map<std::string, std::vector<AudioProcessInfo>> groups;
    for (const AudioProcessInfo& process : processes) {
        const MeetingAppDefinition* definition = BundleMatcher::best_definition(process.bundle_id, table);
        // The parent is consulted only when the process's own id matched nothing, and not when the
        // process is responsible for itself.
        if (definition == nullptr && process.responsible_pid > 0 && process.responsible_pid != process.pid) {
            if (const auto parent = resolve(process.responsible_pid)) {
                definition = BundleMatcher::best_definition(*parent, table);
            }
        }
        if (definition != nullptr) {
            groups[definition->bundle_id].push_back(process);
        }
    }
    return groups;
}

// One process with running input is enough; with no processes the answer is false.
bool DetectedMeetingApp::in_call() const {
    return std::any_of(processes.begin(), processes.end(), [](const AudioProcessInfo& p) { return p.running_input; });
}

bool DetectedMeetingApp::producing_audio() const {
    return std::any_of(processes.begin(), processes.end(), [](const AudioProcessInfo& p) { return p.running_output; });
}

std::vector<DetectedMeetingApp> DetectedMeetingApp::detect() {
    const auto& table = MeetingAppDefinition::table();
    const std::vector<AudioProcessInfo> processes = AudioProcessInfo::all();
    const BundleResolver resolver(processes);
    // Passed by reference to avoid copying the resolver's map; the resolver outlives the call.
    auto groups = group_processes(processes, table, std::cref(resolver));
    simplat::World& world = platform();

    std::vector<DetectedMeetingApp> detected;
    for (const MeetingAppDefinition& definition : table) {
        DetectedMeetingApp app{definition, definition.name, 0, {}};
        if (const auto it = groups.find(definition.bundle_id); it != groups.end()) {
            app.processes = std::move(it->second);
        }
        const std::vector<simplat::RunningApp> running = world.running_apps_with_bundle_id(definition.bundle_id);
        // A running app is listed even when it has no audio process, and its pid and non-empty
        // name come from the first instance.
        if (!running.empty()) {
            app.pid = running.front().pid;
            if (!running.front().name.empty()) {
                app.name = running.front().name;
            }
        } else {
            // An app not reported as running is listed only if one of its processes has input or
            // output going.
            if (!app.in_call() && !app.producing_audio()) {
                continue;
            }
            // Prefers the process that carries the app's own id over helpers; if only helpers are
            // present, the pid stays 0.
            const auto own = std::find_if(app.processes.begin(), app.processes.end(), [&](const AudioProcessInfo& p) {
                return equal_ignoring_case(p.bundle_id, definition.bundle_id);
            });
            app.pid = own != app.processes.end() ? own->pid : 0;
        }
        detected.push_back(std::move(app));
    }
    return detected;
}

}  // namespace qxak
