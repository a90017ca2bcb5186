#include "qx/desktop/update/self_check.hpp"

#include <dlfcn.h>
#include <sys/wait.h>

#include <system_error>

#include "qx/desktop/common/child_process.hpp"
#include "qx/file_stream.hpp"
#include "qx/log.hpp"

extern char** environ;

namespace qx::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qx_desktop_lib::updater";
// What the log keeps of each stream of the check.
constexpr std::size_t kLoggedOutput = 4000;

std::string tail_of(const std::string& text) {
    return text.size() <= kLoggedOutput ? text : text.substr(text.size() - kLoggedOutput);
}

// `line` without surrounding blanks.
std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// The first line of `text` without its line end and surrounding blanks.
std::string first_line(const std::string& text) { return trimmed(text.substr(0, text.find('\n'))); }

// The last line of `text` that is not blank, trimmed: the check writes its version on a
// line of its own, last, whatever a library it loads wrote before it.
std::string last_line(const std::string& text) {
    std::string last;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        if (auto line = trimmed(text.substr(at, end - at)); !line.empty()) last = std::move(line);
        at = end + 1;
    }
    return last;
}

bool is_shared_library(const fs::path& rel) {
    if (rel.begin() == rel.end() || *rel.begin() != "lib") return false;
    const auto name = rel.filename().string();
    return name.ends_with(".so") || name.find(".so.") != std::string::npos;
}

}  // namespace

std::expected<void, std::string> check_tree_contents(const InstalledLayout& layout) {
    if (auto marked = layout.check_mark(); !marked) return std::unexpected(marked.error());
    qx::InputFile manifest(layout.manifest());
    std::string line;
    std::getline(manifest, line);  // the header, checked above
    std::vector<fs::path> libraries;
    while (std::getline(manifest, line)) {
        if (line.empty()) continue;
        const fs::path rel(line);
        const fs::path file = layout.tree / rel;
        qx::InputFile in(file);
        char byte = 0;
        std::error_code ec;
        const bool empty = fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0;
        if (!in || (!empty && !in.read(&byte, 1))) return std::unexpected("cannot read " + line + " of the manifest");
        if (is_shared_library(rel)) libraries.push_back(file);
    }
    for (const auto& lib : libraries) {
        // Left loaded until the process ends: unloading it would leave what it allocated
        // as it loaded to a leak checker at exit, which would fail the check.
        void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            return std::unexpected("cannot load " + lib.filename().string() + ": " + (why ? why : "unknown error"));
        }
    }
    return {};
}

std::vector<std::string> environment_without_display() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
        env.emplace_back(entry);
    }
    return env;
}

std::expected<void, StartRefusal> check_staged_tree_starts(const fs::path& staged, std::string_view signed_version,
                                                         std::chrono::milliseconds limit) {
    const InstalledLayout layout{staged};
    // Every symbol bound as the loader starts it: a function missing from a library would
    // otherwise pass here, lazily, and fail only when it is first called.
    auto env = environment_without_display();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("LD_BIND_NOW="); });
    env.emplace_back("LD_BIND_NOW=1");
    const auto r = run_child({layout.executable().string(), kSelfCheckFlag},
                             ChildOptions{.env = std::move(env), .time_limit = limit, .cwd = staged});
    std::string outcome;
    // Failures that say nothing about the package: a later try may pass.
    const bool may_pass_again = !r.started() || r.timed_out || ended_from_outside(r.wait_status);
    if (!r.started()) {
        outcome = "it could not be started: " + *r.start_error;
    } else if (r.timed_out) {
        outcome = "it did not finish within " + std::to_string(limit.count()) + " ms";
    } else if (WIFSIGNALED(r.wait_status)) {
        outcome = "it was ended by signal " + std::to_string(WTERMSIG(r.wait_status));
    } else if (!r.exited_ok()) {
        outcome = "it ended with status " + std::to_string(r.exit_code().value_or(-1));
    } else if (const auto said = last_line(r.out); said != signed_version) {
        outcome = "it says it is version \"" + said + "\", the package is signed for " + std::string(signed_version);
    }
    const std::string out = tail_of(r.out);
    const std::string err = tail_of(r.err);
    if (outcome.empty()) {
        log::info(kTarget, "the new version's self-check passed",
                  {{"version", signed_version}, {"out", out}, {"err", err}});
        return {};
    }
    log::warn(kTarget, "the new version's self-check failed",
              {{"version", signed_version}, {"outcome", outcome}, {"out", out}, {"err", err}});
    // The loader's or the program's own last words say most about why.
    std::string why = "the new version cannot start: " + outcome;
    if (const auto said = first_line(r.err); !said.empty()) why += " (" + said + ")";
    return std::unexpected(StartRefusal{std::move(why), may_pass_again});
}

}  // namespace qx::desktop
