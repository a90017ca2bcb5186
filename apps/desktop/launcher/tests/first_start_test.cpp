// Every way a new version's first start can end, over the real launcher (bin/qx-desktop)
// and its waiter, with stand-in versions (standin_version.cpp) in an installed layout of
// their own: what the user gets (the version that runs, with the launch's arguments), what
// the update record says (the failed version tried again or skipped), and that the next
// launch runs a working version.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/desktop/update/installed_layout.hpp"
#include "qx/desktop/update/skipped_versions.hpp"
#include "qx/desktop/update/started_version.hpp"
#include "qx/file_stream.hpp"
#include "qx/testing/temp_dir.hpp"

extern char** environ;

namespace qx::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kLauncher = QX_TEST_LAUNCHER;
const fs::path kStandin = QX_TEST_STANDIN_VERSION;
const fs::path kUnloadable = QX_TEST_UNLOADABLE_VERSION;
constexpr const char* kOld = "0.1.9";
constexpr const char* kNew = "0.2.0";

// The rows run side by side in this process: a program started while another row writes a
// copy of an executable would inherit that file open for writing, and the copy could then
// not be started (ETXTBSY). Copies and starts take turns.
std::mutex& files_and_starts() {
    static std::mutex m;
    return m;
}

std::string read_file(const fs::path& p) {
    qx::InputFile in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    qx::OutputFile(p) << text;
}

// One line of the stand-ins' record.
struct Record {
    std::string version, event;
    pid_t pid = 0;
    bool watched = false;
    std::string rolled_back;  // the version put back for, or "-"
    bool may_pass = false;
    std::string args;
};

// How a row's first start is set up.
enum class Setup {
    installed_on_quit,  // the new tree in place, the old one kept, the unproven mark naming the new version
    empty_mark,         // the same with an empty mark (a power cut right after it was created)
    stale_mark,         // an install cut short before its exchange: the old tree in place, the new one staged
    before_launcher,    // bin/qx-desktop a link into the tree, the new version installed through the updater's install
    program_missing,    // what a waiter that let go of a removed program left: the new tree without it, the old one kept
    not_executable,     // installed on quit, the new program no longer executable
};
enum class Action { none, sigterm, sigkill, kill_by_name, second_launch };
// What the update record says about the new version afterwards.
enum class Verdict { nothing, tried_once, skipped };

struct Row {
    const char* name;
    const char* behaviour;  // the new version's
    const char* old_behaviour = "works";  // the kept version's (installed on quit)
    Setup setup = Setup::installed_on_quit;
    Action action = Action::none;
    std::chrono::milliseconds second_after{0};
    // The outcome.
    const char* runs = kOld;  // the version the first launch leaves running
    bool put_back = true;     // it runs as the version put back for the new one
    bool may_pass = true;
    Verdict verdict = Verdict::tried_once;
    const char* next = kOld;  // the version the next launch runs
    bool retried = false;     // installed again, its next try passes and proves it
};

// One row's installed layout, data folder and processes.
class Rig {
public:
    explicit Rig(const Row& row) : row_(row) {
        fs::create_directories(prefix() / "bin");
        fs::create_directories(data());
    }
    ~Rig() {
        // What a failed row left running of its stand-ins (their programs lie in this rig).
        for (const auto& r : records()) {
            std::error_code ec;
            const auto exe = fs::read_symlink("/proc/" + std::to_string(r.pid) + "/exe", ec).string();
            if (!ec && exe.starts_with(tmp_.path().string())) ::kill(r.pid, SIGKILL);
        }
        for (const pid_t p : children_) ::waitpid(p, nullptr, 0);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    [[nodiscard]] fs::path prefix() const { return tmp_.path() / "prefix"; }
    [[nodiscard]] fs::path tree() const { return prefix() / "lib" / "orvandelle"; }
    [[nodiscard]] fs::path data() const { return tmp_.path() / "xdg" / "io.orvandelle.desktop"; }
    [[nodiscard]] InstalledLayout layout() const { return InstalledLayout{tree()}; }

    // A tree of the stand-in (or `exe`) as `version` behaving as `behaviour`, at `at`.
    static void make_tree(const fs::path& at, const std::string& version, const std::string& behaviour,
                          const fs::path& exe = kStandin) {
        const std::lock_guard turn(files_and_starts());
        fs::create_directories(at / "resources");
        fs::create_directories(at / "launcher");
        fs::copy_file(exe, at / kExecutableName);
        fs::copy_file(kLauncher, at / "launcher" / kExecutableName);
        write_file(at / kVersionFileName, version + "\n");
        write_file(at / "resources" / "behaviour.txt", behaviour + "\n");
        write_file(at / kManifestName, std::string(kManifestHeader) +
                                           "\nlauncher/qx-desktop\nqx-desktop\nqx-version\nresources/behaviour.txt\n");
    }

    // A package (ustar) of the new version, installed as the updater installs it.
    void install_new(const std::string& behaviour) {
        const fs::path staged = tmp_.path() / ("package-" + std::to_string(++packages_));
        make_tree(staged, kNew, behaviour);
        const fs::path archive = staged.string() + ".tar";
        const std::string tar = "tar --format=ustar -C '" + staged.string() + "' -cf '" + archive.string() + "' .";
        const std::lock_guard turn(files_and_starts());
        ASSERT_EQ(std::system(tar.c_str()), 0);
        auto installed = install_watched_tree(archive, layout(), kNew);
        ASSERT_TRUE(installed.has_value()) << installed.error().message;
    }

    void copy_launcher() const {
        const std::lock_guard turn(files_and_starts());
        fs::copy_file(kLauncher, prefix() / "bin" / kExecutableName);
    }

    void set_up() {
        const fs::path lib = prefix() / "lib";
        const fs::path mark = unproven_mark_of(tree());
        const fs::path new_exe = std::string(row_.behaviour) == "unloadable" ? kUnloadable : kStandin;
        switch (row_.setup) {
        case Setup::installed_on_quit:
        case Setup::empty_mark:
            copy_launcher();
            make_tree(tree(), kNew, row_.behaviour, new_exe);
            make_tree(previous_tree_of(tree()), kOld, row_.old_behaviour);
            write_file(mark, row_.setup == Setup::empty_mark ? "" : std::string(kNew) + "\n" +
                                                                        previous_tree_of(tree()).string() + "\n");
            break;
        case Setup::not_executable:
            copy_launcher();
            make_tree(tree(), kNew, row_.behaviour);
            fs::permissions(tree() / kExecutableName, fs::perms::owner_read | fs::perms::owner_write);
            make_tree(previous_tree_of(tree()), kOld, "works");
            write_file(mark, std::string(kNew) + "\n" + previous_tree_of(tree()).string() + "\n");
            break;
        case Setup::program_missing:
            copy_launcher();
            make_tree(tree(), kNew, row_.behaviour);
            fs::remove(tree() / kExecutableName);
            make_tree(previous_tree_of(tree()), kOld, "works");
            write_file(mark, std::string(kNew) + "\n" + previous_tree_of(tree()).string() + "\n");
            break;
        case Setup::stale_mark: {
            copy_launcher();
            make_tree(tree(), kOld, "works");
            const fs::path staging = lib / ".orvandelle.new-Ab12Cd";
            make_tree(staging, kNew, row_.behaviour);
            write_file(mark, std::string(kNew) + "\n" + staging.string() + "\n");
            break;
        }
        case Setup::before_launcher:
            make_tree(tree(), kOld, "works");
            fs::create_symlink("../lib/orvandelle/qx-desktop", prefix() / "bin" / kExecutableName);
            install_new(row_.behaviour);
            break;
        }
    }

    // Runs bin/qx-desktop with `args` (not waited for: it may become the application).
    void launch(const std::vector<std::string>& args) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("QX_UPDATE_") || entry.starts_with("XDG_DATA_HOME=")) continue;
            env.emplace_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + (tmp_.path() / "xdg").string());
        const std::string exe = (prefix() / "bin" / kExecutableName).string();
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        const std::lock_guard turn(files_and_starts());
        const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        children_.push_back(pid);
    }

    [[nodiscard]] std::vector<Record> records() const {
        std::vector<Record> out;
        std::istringstream in(read_file(data() / "record.txt"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            if (f.size() < 6) continue;
            out.push_back({f[0], f[1], std::stoi(f[2]), f[3] == "1", f[4], f[5] == "1", f.size() > 6 ? f[6] : ""});
        }
        return out;
    }

    // The first record that `wanted` accepts, once there is one (limit: `within`).
    template <class Pred>
    std::optional<Record> wait_until(Pred wanted, std::chrono::seconds within = 120s) const {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& r : records()) {
                if (wanted(r)) return r;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // The first record of `event` with these arguments.
    std::optional<Record> wait_for(const std::string& event, const std::string& args,
                                   std::chrono::seconds within = 120s) const {
        return wait_until([&](const Record& r) { return r.event == event && r.args == args; }, within);
    }

    // Quits the instance `r` (SIGTERM) and waits until it has ended.
    bool quit(const Record& r) const {
        if (::kill(r.pid, SIGTERM) != 0) return false;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (::kill(r.pid, 0) != 0) return true;
            for (const pid_t p : children_) ::waitpid(p, nullptr, WNOHANG);
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // What the update record says about the new version.
    [[nodiscard]] std::string verdict_text() const {
        const auto doc = nlohmann::json::parse(read_file(data() / kSkippedVersionsFile), nullptr, false);
        if (!doc.is_array()) return "nothing";
        for (const auto& e : doc) {
            if (e.value("version", "") != kNew) continue;
            const bool skipped = SkippedVersions(data() / kSkippedVersionsFile).find(kNew).has_value();
            return skipped ? "skipped" : "tried " + std::to_string(e.value("tries", 0));
        }
        return "nothing";
    }

private:
    const Row& row_;
    qx::testing::TempDir tmp_;
    std::vector<pid_t> children_;
    int packages_ = 0;
};

// The parent of process `pid` (0 when it cannot be read).
pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

std::string verdict_text(Verdict v) {
    switch (v) {
    case Verdict::nothing: return "nothing";
    case Verdict::tried_once: return "tried 1";
    case Verdict::skipped: return "skipped";
    }
    return "?";
}

// Runs one row; what went wrong, as text (empty: nothing).
std::vector<std::string> run_row(const Row& row) {
    std::vector<std::string> wrong;
    Rig rig(row);
    // On failure, what the stand-ins recorded and what lies beside the tree.
    struct Report {
        std::vector<std::string>& wrong;
        Rig& rig;
        ~Report() {
            if (wrong.empty()) return;
            std::string beside;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(rig.prefix() / "lib", ec)) beside += e.path().filename().string() + " ";
            wrong.push_back("recorded:\n" + read_file(rig.data() / "record.txt") + "beside the tree: " + beside +
                            "\nupdate record: " + read_file(rig.data() / kSkippedVersionsFile));
        }
    } report{wrong, rig};
    const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) wrong.push_back(what);
    };
    rig.set_up();
    if (row.setup == Setup::before_launcher) {
        expect(!fs::is_symlink(rig.prefix() / "bin" / kExecutableName) &&
                   read_file(rig.prefix() / "bin" / kExecutableName) == read_file(kLauncher),
               "the install put the launcher in place of the link");
    }
    rig.launch({"first", "a b"});
    if (row.action == Action::second_launch) {
        std::this_thread::sleep_for(row.second_after);
        rig.launch({"second"});
    }
    if (row.action == Action::sigterm || row.action == Action::sigkill || row.action == Action::kill_by_name) {
        const auto started = rig.wait_for("start", "first,a b", 30s);
        expect(started && started->version == kNew && started->watched, "the new version started watched");
        if (started && row.action == Action::kill_by_name) {
            // What a kill of every process of the name does: its waiter (a copy of the
            // launcher under that name) first, then the program.
            const pid_t waiter = parent_of(started->pid);
            expect(waiter > 1 && ::kill(waiter, SIGTERM) == 0, "the waiter was sent SIGTERM");
            ::kill(started->pid, SIGTERM);
        } else if (started) {
            ::kill(started->pid, row.action == Action::sigterm ? SIGTERM : SIGKILL);
        }
    }

    // What the user gets: a working version with the launch's arguments (either launch's,
    // when there are two), the one put back where the new version failed.
    // With two launches over a version that fails, either the start put back or the
    // other launch may become the instance: neither is watched.
    const bool two = row.action == Action::second_launch;
    const auto running = rig.wait_until([&](const Record& r) {
        return r.event == "running" && (r.args == "first,a b" || (two && r.args == "second")) &&
               (!row.put_back || (two ? !r.watched : r.rolled_back != "-"));
    });
    if (!running) {
        wrong.push_back("no version running after the first launch");
        return wrong;
    }
    expect(running->version == row.runs, "runs " + running->version + ", not " + row.runs);
    if (!two || !row.put_back) {
        expect(running->rolled_back == (row.put_back ? kNew : "-"), "put back for: " + running->rolled_back);
        if (row.put_back) {
            expect(running->may_pass == row.may_pass, "may pass again: " + std::to_string(running->may_pass));
        }
    }
    if (two) {
        // The other launch's arguments reach the instance, and the failed version is
        // recorded whichever of the two it was.
        const auto forwarded = rig.wait_for("forwarded", running->args == "second" ? "first,a b" : "second", 30s);
        expect(forwarded.has_value(), "the second launch handed its arguments to the running instance");
        for (const auto& r : rig.records()) {
            expect(!(r.version == kNew && r.event == "running" && !r.watched), "an unwatched instance of the new version");
        }
        if (running->version == kNew) expect(running->watched, "the running new version is watched");
    }
    expect(rig.layout().version() == row.runs, "the tree in place holds " + rig.layout().version());
    if (row.put_back) {
        expect(!fs::exists(previous_tree_of(rig.tree())) && !fs::exists(unproven_mark_of(rig.tree())),
               "the failed tree and the mark are gone");
    }
    if (row.setup == Setup::stale_mark) {
        expect(!fs::exists(unproven_mark_of(rig.tree())) && !running->watched, "the stale mark went, nothing watched");
        expect(!fs::exists(rig.prefix() / "lib" / ".orvandelle.new-Ab12Cd"), "the staged tree went");
    }
    expect(rig.verdict_text() == verdict_text(row.verdict),
           "the update record says " + rig.verdict_text() + ", not " + verdict_text(row.verdict));
    expect(rig.quit(*running), "the running version quits");

    if (row.retried) {
        // A later install of it; this time it passes, and after its minute it is proven.
        rig.install_new(row.behaviour);
        rig.launch({"retry"});
        const auto again = rig.wait_for("running", "retry");
        expect(again && again->version == kNew && again->watched, "the retry runs the new version, watched");
        const pid_t waiter = again ? parent_of(again->pid) : 0;
        expect(waiter > 1, "the retried version runs under its waiter");
        const auto proven = rig.wait_for("proven", "retry", 120s);
        expect(proven.has_value(), "the retry proves the new version");
        if (again && waiter > 1) {
            // Proven, the waiter (a copy of the launching process) goes, and the
            // program, no longer ending with it, runs on.
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < end && parent_of(again->pid) == waiter) {
                std::this_thread::sleep_for(100ms);
            }
            expect(parent_of(again->pid) != waiter, "the waiter stays after the start is proven");
            expect(::kill(again->pid, 0) == 0, "the proven version ended with its waiter");
        }
        expect(rig.verdict_text() == "nothing", "the proven version's tries are forgotten: " + rig.verdict_text());
        expect(!fs::exists(previous_tree_of(rig.tree())), "the previous tree went");
        if (again) expect(rig.quit(*again), "the retried version quits");
    }

    // The next launch runs a working version.
    rig.launch({"next"});
    const auto next = rig.wait_for("running", "next");
    expect(next && next->version == row.next, "the next launch runs " + (next ? next->version : "nothing"));
    if (next) expect(rig.quit(*next), "the next launch's version quits");
    return wrong;
}

TEST(FirstStart, DISABLED_EveryWayItEndsLeavesAWorkingApplication) {
    const Row rows[] = {
        {.name = "exits 0 at once", .behaviour = "exit0"},
        {.name = "exits 1 at once", .behaviour = "exit1"},
        {.name = "hangs without a window", .behaviour = "hang"},
        {.name = "crashes before its window", .behaviour = "crash-before"},
        {.name = "crashes after its window", .behaviour = "crash-after"},
        {.name = "removes its folder", .behaviour = "remove-folder"},
        {.name = "removes its program", .behaviour = "remove-program"},
        {.name = "cannot be loaded", .behaviour = "unloadable", .may_pass = false, .verdict = Verdict::skipped},
        {.name = "fails once, passes at the next try", .behaviour = "transient", .verdict = Verdict::tried_once,
         .next = kNew, .retried = true},
        {.name = "SIGTERM from outside", .behaviour = "hang", .action = Action::sigterm},
        {.name = "SIGKILL from outside", .behaviour = "hang", .action = Action::sigkill},
        {.name = "a kill by name, its waiter too", .behaviour = "hang", .action = Action::kill_by_name},
        {.name = "two launches 0 ms apart", .behaviour = "works", .action = Action::second_launch, .runs = kNew,
         .put_back = false, .verdict = Verdict::nothing, .next = kNew},
        {.name = "two launches 30 ms apart", .behaviour = "works", .action = Action::second_launch,
         .second_after = 30ms, .runs = kNew, .put_back = false, .verdict = Verdict::nothing, .next = kNew},
        // A second launch over a version that fails: whichever launch becomes the
        // instance, the failure is recorded and no launch runs the new version unwatched.
        {.name = "two launches, hangs", .behaviour = "hang", .action = Action::second_launch},
        {.name = "two launches, exits 1", .behaviour = "exit1", .action = Action::second_launch},
        {.name = "two launches 30 ms apart, exits 1", .behaviour = "exit1", .action = Action::second_launch,
         .second_after = 30ms},
        {.name = "two launches, crashes before its window", .behaviour = "crash-before",
         .action = Action::second_launch},
        {.name = "two launches, crashes right after its start-up", .behaviour = "crash-after",
         .action = Action::second_launch},
        {.name = "two launches 30 ms apart, crashes right after its start-up", .behaviour = "crash-after",
         .action = Action::second_launch, .second_after = 30ms},
        {.name = "two launches, exits 0 at once", .behaviour = "exit0", .action = Action::second_launch},
        {.name = "two launches, removes its folder", .behaviour = "remove-folder", .action = Action::second_launch},
        {.name = "two launches, removes its program", .behaviour = "remove-program", .action = Action::second_launch},
        // The version put back reaches the instance after the other launch: it hands
        // its arguments on and records the failure all the same.
        {.name = "two launches, exits 1, the version put back comes second", .behaviour = "exit1",
         .old_behaviour = "slow-put-back", .action = Action::second_launch},
        {.name = "two launches, cannot be loaded", .behaviour = "unloadable", .action = Action::second_launch,
         .may_pass = false, .verdict = Verdict::skipped},
        // A start-up step of over a minute (a store whose index is built again) that
        // says it works as it goes: not a hang, and a second launch waits it out.
        {.name = "a start-up step of 85 s that shows progress", .behaviour = "long-open", .runs = kNew,
         .put_back = false, .verdict = Verdict::nothing, .next = kNew},
        {.name = "two launches, a start-up step of 85 s that shows progress", .behaviour = "long-open",
         .action = Action::second_launch, .second_after = 1000ms, .runs = kNew, .put_back = false,
         .verdict = Verdict::nothing, .next = kNew},
        {.name = "an empty mark", .behaviour = "exit1", .setup = Setup::empty_mark},
        {.name = "a stale mark", .behaviour = "exit1", .setup = Setup::stale_mark, .put_back = false,
         .verdict = Verdict::nothing},
        {.name = "an install from before the launcher", .behaviour = "exit1", .setup = Setup::before_launcher},
        {.name = "a launch finds the program gone", .behaviour = "works", .setup = Setup::program_missing},
        {.name = "a launch finds the program not executable", .behaviour = "works", .setup = Setup::not_executable},
    };
    // The rows are independent (a layout and a data folder each): they run side by side.
    std::vector<std::future<std::vector<std::string>>> outcomes;
    for (const auto& row : rows) outcomes.push_back(std::async(std::launch::async, run_row, std::cref(row)));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto wrong = outcomes[i].get();
        for (const auto& w : wrong) ADD_FAILURE() << w;
    }
}

// An install on quit cut short between its mark and its exchange, over a tree from
// before the trees said their version: the tree in place is the old one, the staged one
// the new. A failure of the old version, which nothing here watches as a first start,
// must not put the staged, unproven version in place of it.
TEST(FirstStart, DISABLED_AStaleMarkOverATreeWithoutItsVersionPutsNothingInPlace) {
    const Row row{.name = "a stale mark, the old tree without its version", .behaviour = "exit1",
                  .setup = Setup::stale_mark};
    Rig rig(row);
    rig.set_up();
    fs::remove(rig.tree() / kVersionFileName);
    write_file(rig.tree() / "resources" / "behaviour.txt", "transient\n");
    rig.launch({"first"});
    const auto started = rig.wait_for("start", "first", 30s);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->watched) << "the old version was watched as the new one";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(read_file(rig.tree() / "resources" / "behaviour.txt"), "transient\n")
        << "the staged, unproven version was put in place of the old one";
    EXPECT_TRUE(fs::exists(rig.tree() / kExecutableName));
    // The old version, which fails only once, runs at the next launch.
    rig.launch({"next"});
    const auto next = rig.wait_for("running", "next", 30s);
    ASSERT_TRUE(next.has_value()) << "no version running at the next launch";
    EXPECT_TRUE(rig.quit(*next));
}

// The waiter of a first start that hangs is killed (a kill of every qx-desktop process
// by name reaches it too: it is a copy of the launcher). The hanging version must not
// outlive its watch unwatched.
TEST(FirstStart, DISABLED_AHangingStartDoesNotOutliveItsKilledWaiter) {
    const Row row{.name = "hangs, its waiter killed", .behaviour = "hang"};
    Rig rig(row);
    rig.set_up();
    rig.launch({"first"});
    const auto started = rig.wait_for("start", "first", 30s);
    ASSERT_TRUE(started.has_value() && started->watched);
    const pid_t waiter = parent_of(started->pid);
    ASSERT_GT(waiter, 1);
    ASSERT_EQ(::kill(waiter, SIGKILL), 0);
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end && ::kill(started->pid, 0) == 0) std::this_thread::sleep_for(100ms);
    ASSERT_NE(::kill(started->pid, 0), 0) << "the new version hangs on, watched by nothing";
    // Its start was never decided: the next launch watches it again, and it is put back.
    rig.launch({"next"});
    const auto next = rig.wait_for("running", "next");
    ASSERT_TRUE(next.has_value()) << "no version running after the next launch";
    EXPECT_EQ(next->version, kOld);
    EXPECT_EQ(next->rolled_back, kNew);
    EXPECT_EQ(rig.layout().version(), kOld);
    EXPECT_EQ(rig.verdict_text(), "tried 1");
    EXPECT_TRUE(rig.quit(*next));
}

}  // namespace
}  // namespace qx::desktop
