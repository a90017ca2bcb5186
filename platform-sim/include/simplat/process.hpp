#pragma once

// Processes of the simulated system: what a process is to the rest of the world (a pid
// that signal 0 reaches, an entry of the running-applications registry when it is an
// application) and, once it does audio, its audio process object with its bundle
// identifier, responsible process, running flags and what it plays.
//
//     std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true,
//                                       .name = "zoom.us"});
//     std::int32_t helper = world.launch({.responsible_pid = zoom});   // no bundle id
//     world.play(helper, {.signal = tone, .rate = 44100, .channels = 2});
//     world.kill(helper, 0);                                              // 0: alive
//     world.quit(helper);                                                 // gone: ESRCH

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simplat/sim_string.hpp"
#include "simplat/types.hpp"

namespace simplat {

// A process to start. A pid of 0 is given one by the world (never the real process's);
// an explicit pid must not be in use.
struct ProcessSpec {
    std::int32_t pid = 0;
    std::string bundle_id;               // empty: none
    std::int32_t responsible_pid = 0;    // 0: none (the responsible lookup answers the pid itself)
    bool app = false;                    // listed in the running-applications registry
    std::string name;                    // the registry's localized name; empty: none
    bool audio_object = true;            // has an audio process object from the start
    bool other_user = false;             // signal 0 answers EPERM
};

// What a process plays: `signal` gives the sample of a channel at a frame of the process's
// own timeline (frame 0 when it started playing), at `rate` with `channels` channels.
struct ProcessOutput {
    std::function<float(std::uint64_t frame, std::uint32_t channel)> signal;
    double rate = 48000;                 // Hz
    std::uint32_t channels = 2;
};

// An entry of the running-applications registry.
struct RunningApp {
    std::int32_t pid = 0;
    std::string bundle_id;               // empty: none
    std::string name;                    // localized name; empty: none
};

// The responsible-process function (looked up by name through World::find_symbol):
// the pid responsible for `pid`, the pid itself when it has none, -1 for an unknown pid.
using ResponsiblePidFn = std::int32_t (*)(std::int32_t pid);
inline constexpr char kResponsiblePidSymbol[] = "responsibility_get_pid_responsible_for_pid";

// Process object properties (global scope, main element).
namespace prop {
inline constexpr std::uint32_t kProcessObjects = fourcc("prs#");      // system: ObjectId[]
inline constexpr std::uint32_t kProcessForPid = fourcc("id2p");       // system: ObjectId; qualifier: int32 pid
inline constexpr std::uint32_t kProcessPid = fourcc("ppid");          // process: int32
inline constexpr std::uint32_t kProcessBundleId = fourcc("pbid");     // process: StringRef (caller releases)
inline constexpr std::uint32_t kProcessRunningInput = fourcc("piri"); // process: uint32 0/1
inline constexpr std::uint32_t kProcessRunningOutput = fourcc("piro");// process: uint32 0/1
}  // namespace prop

}  // namespace simplat
