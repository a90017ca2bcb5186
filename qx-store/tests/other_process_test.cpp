// The database file as other processes and other users meet it: a second process
// writing the same file, and a user who may read the file but not write it.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace qx::store::testing {
namespace {

// A forked child running one function; wait() gives its exit status (0 when the
// function returned true) and the text it produced. The parent must hold no open
// connection to the file the child uses (SQLite's locks do not survive a fork); the
// child leaves by _exit, so nothing of the parent's is torn down twice.
class Child {
public:
    explicit Child(const std::function<bool(std::string& out)>& body) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string out;
            const bool ok = body(out);
            for (std::size_t done = 0; done < out.size();) {
                const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(ok ? 0 : 1);
        }
        ::close(fds[1]);
        out_fd_ = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { (void)wait(); }

    struct Report {
        int status = -1;
        std::string text;
    };

    Report wait() {
        Report report;
        if (out_fd_ >= 0) {
            char buf[512];
            for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;) {
                report.text.append(buf, static_cast<std::size_t>(n));
            }
            ::close(out_fd_);
            out_fd_ = -1;
        }
        if (pid_ > 0) {
            int wstatus = 0;
            while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
            }
            report.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            pid_ = -1;
        }
        return report;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

// Writes to the store the way a meeting and its upload do: each line stored, then
// corrected, then marked as uploaded. The text gives the number of failures and the
// first of them.
bool write_meeting(const std::filesystem::path& path, const std::string& meeting, int lines, std::string& out) {
    auto store = Store::open(path);
    if (!store) {
        out = "open: " + store.error().message();
        return false;
    }
    int failures = 0;
    std::string first;
    auto failed = [&](const char* what, const StoreError& e) {
        if (failures++ == 0) first = fmt::format("{}: {}", what, e.message());
    };
    for (int i = 0; i < lines; ++i) {
        const std::string id = fmt::format("them-{}", i);
        if (auto r = (*store)->upsert_segment(meeting, final_line(id, "draft")); !r) failed("store", r.error());
        if (auto r = (*store)->upsert_segment(meeting, final_line(id, "final")); !r) failed("correct", r.error());
        if (auto r = (*store)->mark_segments_synced(meeting, {{i, 2}}); !r) failed("mark", r.error());
    }
    out = fmt::format("{} failures; first: {}", failures, first);
    return failures == 0;
}

TEST(OtherProcessTest, TwoProcessesWritingOneFileWaitForEachOther) {
    qx::testing::TempDir dir;
    const auto path = dir.path() / "qx.db";
    {
        auto store = Store::open(path);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        for (const char* id : {"m-parent", "m-child"}) {
            ASSERT_TRUE((*store)->insert_meeting(NewMeeting{id, "t", "Zoom", 1, {}, std::nullopt}).has_value());
        }
    }  // closed again before the fork
    constexpr int kLines = 300;
    // Both start writing together: the child once the parent has its own store open.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    Child child([&](std::string& out) {
        ::close(go[1]);
        char c = 0;
        if (::read(go[0], &c, 1) != 1) {
            out = "no start signal";
            return false;
        }
        return write_meeting(path, "m-child", kLines, out);
    });
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::string parent_text;
    const bool parent_ok = write_meeting(path, "m-parent", kLines, parent_text);
    const auto report = child.wait();
    EXPECT_TRUE(parent_ok) << "parent: " << parent_text;
    EXPECT_EQ(report.status, 0) << "child: " << report.text;
    // Every line of both is stored, corrected and marked.
    RawDb db(path);
    for (const char* id : {"m-parent", "m-child"}) {
        EXPECT_EQ(db.integer(fmt::format("SELECT COUNT(*) FROM segments WHERE meeting_id = '{}' AND ver = 2"
                                         " AND synced_ver = 2 AND json_extract(data, '$.sourceText') = 'final'",
                                         id)),
                  kLines)
            << id;
    }
}

// Two processes opening one new file at the same moment (two instances started
// together, or the application and a tool): both must open it, each migration step
// applied once. Repeated, as the overlap is a matter of timing.
TEST(OtherProcessTest, TwoProcessesOpeningOneNewFileTogetherBothOpenIt) {
    constexpr int kRounds = 20;
    int refused = 0;
    std::string first;
    for (int round = 0; round < kRounds; ++round) {
        qx::testing::TempDir dir;
        const auto path = dir.path() / "qx.db";
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        auto opener = [&](std::string& out) {
            ::close(go[1]);
            char c = 0;
            (void)!::read(go[0], &c, 1);  // end of file: both go at once
            auto store = Store::open(path);
            if (!store) out = store.error().message();
            return store.has_value();
        };
        Child a(opener);
        Child b(opener);
        ::close(go[0]);
        ::close(go[1]);
        for (Child* child : {&a, &b}) {
            const auto report = child->wait();
            if (report.status != 0 && refused++ == 0) first = report.text;
        }
        RawDb db(path);
        EXPECT_EQ(db.integer("PRAGMA user_version"), kSchemaVersion) << "round " << round;
    }
    EXPECT_EQ(refused, 0) << "first refusal: " << first;
}

// The user the store runs as in the tests below: root writes whatever a file's mode
// says, so a root run writes as the unprivileged "nobody" instead.
struct User {
    uid_t uid;
    gid_t gid;
};
User unprivileged() {
    if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
    return {65534, 65534};
}

bool become(const User& user) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

// Why this root run cannot write as "nobody" (a container whose user namespace maps no
// such user, say); none where it can.
std::optional<std::string> cannot_become(const User& user) {
    Child child([&](std::string& out) {
        if (become(user)) return true;
        out = std::strerror(errno);
        return false;
    });
    const auto report = child.wait();
    if (report.status == 0) return std::nullopt;
    return fmt::format("root cannot become the unprivileged user {}:{} here: {}", user.uid, user.gid, report.text);
}

// Opens the store at `path` in a child process, as `user` when given: status 1 and
// "{kind}|{message}" for an open that is refused, status 0 and what a save then gives
// for one that succeeds.
Child::Report open_as(const std::filesystem::path& path, std::optional<User> user) {
    Child child([&](std::string& out) {
        if (user && !become(*user)) {
            out = "cannot become the unprivileged user";
            return false;
        }
        auto store = Store::open(path);
        if (store) {
            auto saved = (*store)->save_settings(Settings::defaults());
            out = "opened; a save: " + (saved ? std::string("stored") : saved.error().message());
            return true;
        }
        out = fmt::format("{}|{}", static_cast<int>(store.error().kind()), store.error().message());
        return false;
    });
    return child.wait();
}

TEST(OtherProcessTest, DatabaseThisUserCannotWriteStopsTheOpen) {
    qx::testing::TempDir dir;
    const auto path = dir.path() / "qx.db";
    {
        auto store = Store::open(path);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        ASSERT_TRUE((*store)->insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, std::nullopt}).has_value());
    }
    // Readable by everyone and writable by no one, in a folder the user owns.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const bool as_root = ::geteuid() == 0;
    const User user = unprivileged();
    if (as_root) {
        if (const auto why = cannot_become(user)) GTEST_SKIP() << *why;
        ASSERT_EQ(::chown(dir.path().c_str(), user.uid, user.gid), 0);
    }
    const auto report = open_as(path, as_root ? std::optional<User>(user) : std::nullopt);
    ASSERT_EQ(report.status, 1) << report.text;
    EXPECT_EQ(report.text,
              fmt::format("{}|io: cannot write the database file: Permission denied",
                          static_cast<int>(StoreError::Kind::Io)));
    // The file is as it was.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444U);
    EXPECT_EQ(RawDb(path).integer("SELECT COUNT(*) FROM meetings"), 1);
}

// The journal files a run that did not end cleanly leaves next to the file, as
// another user (root, say) left them, or a folder this user may not write in: SQLite
// opens the file for writing but every write then fails, so the open stops. A journal
// file or folder of the store's own user is no such case: the open gives them back
// their owner's write bit. So these are another user's, which only root can leave: a
// root run leaves them root's and opens the store as "nobody"; any other run has no
// such user to play and skips.
TEST(OtherProcessTest, JournalFilesOrFolderThisUserCannotWriteStopTheOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "journal files or a folder of another user, which only a root run can leave";
    }
    const User user = unprivileged();
    if (const auto why = cannot_become(user)) GTEST_SKIP() << *why;
    struct Case {
        const char* name;
        bool leave_journal;                  // a run ended by a crash left -wal and -shm
        std::vector<const char*> not_users;  // journal files left to root, readable by all
        bool folder_read_only;
    };
    const Case cases[] = {
        {"write-ahead log of root", true, {"-wal"}, false},
        {"shared memory file of root", true, {"-shm"}, false},
        {"both journal files of root", true, {"-wal", "-shm"}, false},
        {"folder this user cannot write", false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::testing::TempDir dir;
        const auto path = dir.path() / "qx.db";
        {
            auto store = Store::open(path);
            ASSERT_TRUE(store.has_value()) << store.error().message();
            ASSERT_TRUE((*store)->insert_meeting(NewMeeting{"m1", "t", "Zoom", 1, {}, std::nullopt}).has_value());
        }
        if (c.leave_journal) {
            // A second meeting only in the write-ahead log of a process that ends without
            // closing the file.
            Child crashed([&](std::string&) {
                auto store = Store::open(path);
                if (!store) return false;
                if (!(*store)->insert_meeting(NewMeeting{"m2", "t", "Zoom", 1, {}, std::nullopt})) return false;
                ::_exit(0);
            });
            ASSERT_EQ(crashed.wait().status, 0);
        }
        const int meetings = c.leave_journal ? 2 : 1;
        // The file and (unless named) its journal files are the user's.
        ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
        for (const char* journal : {"-wal", "-shm"}) {
            const std::string file = path.string() + journal;
            if (!std::filesystem::exists(file)) continue;
            const bool roots = std::find(c.not_users.begin(), c.not_users.end(), std::string_view(journal)) !=
                               c.not_users.end();
            if (roots) {
                ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            } else {
                ASSERT_EQ(::chown(file.c_str(), user.uid, user.gid), 0);
            }
        }
        if (c.folder_read_only) {
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        } else {
            ASSERT_EQ(::chown(dir.path().c_str(), user.uid, user.gid), 0);
        }
        const auto report = open_as(path, user);
        EXPECT_EQ(report.status, 1) << report.text;
        EXPECT_EQ(report.text,
                  fmt::format("{}|io: cannot write the database file: attempt to write a readonly database",
                              static_cast<int>(StoreError::Kind::Io)));
        // Nothing is lost.
        EXPECT_EQ(RawDb(path).integer("SELECT COUNT(*) FROM meetings"), meetings);
    }
}

}  // namespace
}  // namespace qx::store::testing
