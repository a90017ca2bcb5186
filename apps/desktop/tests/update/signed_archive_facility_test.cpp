#include "qx/desktop/update/signed_archive_facility.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <iterator>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "qx/account/product.hpp"
#include "qx/base64.hpp"
#include "qx/desktop/common/child_process.hpp"
#include "qx/desktop/update/minisign.hpp"
#include "qx/desktop/update/self_check.hpp"
#include "qx/desktop/update/skipped_versions.hpp"
#include "qx/desktop/update/started_version.hpp"
#include "qx/desktop/update/tree_swap.hpp"
#include "qx/desktop/update/updater.hpp"
#include "qx/started_environment.hpp"
#include "qx/kit/product_config.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/testing/eventually.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::FakeHttpServer;
using qx::testing::HttpReply;
using qx::testing::TempDir;
using qx::testing::TestCa;
using Kind = FacilityError::Kind;

const fs::path kFixtures = fs::path(QX_DESKTOP_FIXTURES) / "update";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string test_key() { return read_file(kFixtures / "test.pub"); }

TEST(Minisign, VerifiesPrehashedSignaturesAndTheirTrustedComment) {
    const auto key = MinisignKey::parse(test_key());
    ASSERT_TRUE(key.has_value()) << key.error();
    const auto good = MinisignSignature::parse(read_file(kFixtures / "pkg-0.2.0.tar.minisig"));
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(minisign_verify_file(kFixtures / "pkg-0.2.0.tar", *good, *key), "version:0.2.0 target:linux");

    // The signature of another file.
    EXPECT_EQ(minisign_verify_file(kFixtures / "pkg-0.1.5.tar", *good, *key),
              std::unexpected(std::string("signature does not verify")));
    // Another key's signature.
    const auto other = MinisignSignature::parse(read_file(kFixtures / "pkg-0.2.0.tar.other.minisig"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(minisign_verify_file(kFixtures / "pkg-0.2.0.tar", *other, *key),
              std::unexpected(std::string("signature key id does not match the public key")));
    // A trusted comment changed after signing.
    auto edited = *good;
    edited.trusted_comment = "version:9.9.9 target:linux";
    EXPECT_EQ(minisign_verify_file(kFixtures / "pkg-0.2.0.tar", edited, *key),
              std::unexpected(std::string("trusted comment signature does not verify")));
}

TEST(Minisign, RefusesMalformedKeysAndSignatures) {
    const auto sig = read_file(kFixtures / "pkg-0.2.0.tar.minisig");
    auto lines = [&] {
        std::vector<std::string> out;
        std::string line;
        std::istringstream in(sig);
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    auto legacy = lines;
    legacy[1][1] = 'W';  // "RUQ..." -> "RWQ...": the algorithm bytes "ED" become "Ed"
    const auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& l : v) s += l + "\n";
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const Case bad_sigs[] = {
        {"empty", ""},
        {"three lines", join({lines[0], lines[1], lines[2]})},
        {"no trusted comment", join({lines[0], lines[1], "comment: x", lines[3]})},
        {"not base64", join({lines[0], "!!!!", lines[2], lines[3]})},
        {"legacy algorithm", join(legacy)},
        {"short global signature", join({lines[0], lines[1], lines[2], "AAAA"})},
    };
    for (const auto& c : bad_sigs) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(MinisignSignature::parse(c.text).has_value());
    }
    EXPECT_TRUE(MinisignSignature::parse(join(lines)).has_value());  // CR LF-free rejoin still reads
    EXPECT_FALSE(MinisignKey::parse("").has_value());
    EXPECT_FALSE(MinisignKey::parse("RWQ=").has_value());
    EXPECT_FALSE(MinisignKey::parse("untrusted comment: x\nAAAA\nAAAA\n").has_value());
    // The bare key line reads like the key file.
    const auto file = test_key();
    const auto bare = file.substr(file.find('\n') + 1);
    EXPECT_EQ(MinisignKey::parse(bare)->public_key, MinisignKey::parse(file)->public_key);
}

// A release description pointing at `url`, with the signature text `signature`.
nlohmann::json signed_description(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-03-01T10:30:00.250+01:00"},
            {"url", url},
            {"signature", signature},
            {"mandatory", true}};
}

// The same, signed with the signature fixture `sig`.
nlohmann::json description(const std::string& version, const std::string& url, const std::string& sig) {
    return signed_description(version, url, read_file(kFixtures / sig));
}

// Writes `text` to `path`, creating its folders.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An installed application's own folder, marked by its manifest.
void make_installed_tree(const fs::path& tree) {
    write_file(tree / "qx-desktop", "old");
    write_file(tree / "resources" / "version.txt", "0.1.9\n");
    write_file(tree / "resources" / "old-only.txt", "old");
    write_file(tree / "qx-manifest", "# qx-desktop installed files\nqx-desktop\nresources/old-only.txt\nresources/version.txt\n");
}

// Writes a one-entry ustar archive.
std::string ustar_entry(const std::string& name, char type, const std::string& body, const std::string& link = {},
                        unsigned mode = 0644) {
    std::string h(512, '\0');
    name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011o", static_cast<unsigned>(body.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = type;
    link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    std::string out = h + body;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// The stand-in application (tests/fixtures/update/standin.c), an executable of this
// machine that records its arguments in relaunched.txt beside itself.
std::string standin() { return read_file(QX_UPDATE_STANDIN); }

// An executable of this machine linked against a library that no package carries.
std::string needs_missing_lib() { return read_file(QX_UPDATE_NEEDS_MISSING_LIB); }

// `elf` with another machine in its header (e_machine, two bytes at 18).
std::string for_another_machine(std::string elf) {
    const std::uint16_t mine = static_cast<std::uint16_t>(static_cast<unsigned char>(elf[18]) |
                                                          (static_cast<unsigned char>(elf[19]) << 8));
    const std::uint16_t other = mine == 62 ? 183 : 62;  // x86-64 or AArch64
    elf[18] = static_cast<char>(other & 0xff);
    elf[19] = static_cast<char>(other >> 8);
    return elf;
}

// A package of the application's tree for `version`, its executable `exe` (mode
// `exe_mode`), signed with the test key for that version.
struct SignedPackage {
    std::string bytes;
    std::string signature;
};
// `self_check`: what resources/self-check.txt tells the stand-in's check mode (none when
// empty); `says`: the version its resources/version.txt names (`version` when empty).
// `extra`: more files of the tree (path, contents), listed in its manifest.
SignedPackage signed_package(const fs::path& work, const std::string& version, const std::string& exe,
                             unsigned exe_mode = 0755, const std::string& self_check = {},
                             const std::string& says = {},
                             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string manifest = "# qx-desktop installed files\nqx-desktop\nresources/version.txt\n";
    std::string told;
    for (const auto& [path, contents] : extra) {
        manifest += path + "\n";
        told += ustar_entry(path, '0', contents, {}, 0755);
    }
    if (!self_check.empty()) {
        manifest += "resources/self-check.txt\n";
        told = ustar_entry("resources/self-check.txt", '0', self_check + "\n");
    }
    const std::string archive =
        ustar_entry("qx-desktop", '0', exe, {}, exe_mode) + ustar_entry("qx-manifest", '0', manifest) +
        ustar_entry("resources/", '5', "", {}, 0755) +
        ustar_entry("resources/version.txt", '0', (says.empty() ? version : says) + "\n") + told +
        std::string(1024, '\0');
    fs::create_directories(work);
    const auto file = work / ("pkg-" + version + ".tar");
    std::ofstream(file, std::ios::binary) << archive;
    const auto sig = fs::path(file.string() + ".minisig");
    const auto signed_ = run_child({"/usr/bin/minisign", "-S", "-s", (kFixtures / "test.key").string(), "-m", file.string(),
                                    "-x", sig.string(), "-t", "version:" + version + " target:linux"});
    EXPECT_TRUE(signed_.exited_ok()) << signed_.err;
    return {archive, read_file(sig)};
}

// For its life, `folder` is as if another user owned it: as root (who may write
// anywhere) this process runs as nobody, with `root` opened for nobody to reach what
// lies below; as another user `folder` loses its write bits.
class AsAnotherUsersPrefix {
public:
    AsAnotherUsersPrefix(const fs::path& root, fs::path folder) : folder_(std::move(folder)) {
        if (::geteuid() == 0) {
            ::chmod(root.c_str(), 0755);
            as_nobody_ = ::seteuid(65534) == 0;
            EXPECT_TRUE(as_nobody_);
        } else {
            ::chmod(folder_.c_str(), 0555);
        }
    }
    ~AsAnotherUsersPrefix() {
        if (as_nobody_) {
            EXPECT_EQ(::seteuid(0), 0);
        } else {
            ::chmod(folder_.c_str(), 0755);
        }
    }
    AsAnotherUsersPrefix(const AsAnotherUsersPrefix&) = delete;
    AsAnotherUsersPrefix& operator=(const AsAnotherUsersPrefix&) = delete;

private:
    fs::path folder_;
    bool as_nobody_ = false;
};

class FacilityTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    void SetUp() override {
        // A prefix the application shares with everything else the user installed
        // there (as ~/.local is shared), this application's own data included.
        prefix = tmp.path() / "home" / ".local";
        tree = prefix / "lib" / "orvandelle";
        make_installed_tree(tree);
        fs::create_directories(prefix / "bin");
        fs::create_symlink("../lib/orvandelle/qx-desktop", prefix / "bin" / "qx-desktop");
        for (const auto& [path, text] : foreign) write_file(prefix / path, text);
    }

    // Every foreign file still holds what it held.
    void expect_foreign_untouched() {
        for (const auto& [path, text] : foreign) EXPECT_EQ(read_file(prefix / path), text) << path;
    }

    std::shared_ptr<SignedArchiveFacility> facility(std::string key = test_key()) {
        auto client = net::HttpClient::build({.tls = net::TlsClientConfig::build(TestCa::shared().root_pem())});
        EXPECT_TRUE(client.has_value());
        return std::make_shared<SignedArchiveFacility>(
            *client, SignedArchiveConfig{.current_version = "0.1.9",
                                         .public_key = std::move(key),
                                         .layout = InstalledLayout{tree},
                                         .download_dir = tmp.path() / "downloads",
                                         .launch_args = {"--from", "a b"},
                                         .relaunch = [this](std::vector<std::string> command_line, StartWatch watch) {
                                             relaunches.push_back(std::move(command_line));
                                             watches.push_back(std::move(watch));
                                         },
                                         .self_check_limit = 2s});
    }

    std::expected<std::optional<UpdateDescription>, FacilityError> check(const std::string& url) {
        return run(facility()->check(url, 30s));
    }

    // The description the endpoint serves for `version`, with the package served too.
    UpdateDescription offered(const std::string& version, const std::string& sig) {
        auto d = SignedArchiveFacility::read_description(description(version, server.url("/pkg.tar"), sig), "0.1.9");
        EXPECT_TRUE(d.has_value() && d->has_value());
        return **d;
    }

    void serve_package(std::string bytes) {
        server.route("GET", "/pkg.tar",
                     HttpReply{.status = 200, .headers = {{"Content-Type", "application/x-tar"}}, .body = std::move(bytes)});
    }

    TempDir tmp;
    fs::path prefix;
    fs::path tree;
    const std::vector<std::pair<std::string, std::string>> foreign = {
        {"bin/other-tool", "another program"},
        {"lib/libother.so.1", "another library"},
        {"lib/orvandelle-notes.txt", "a file beside the tree"},
        {"lib/Plug-Ins/HAL/QXVirtualMic.driver/Contents/Info.plist", "the installed plug-in"},
        {"share/io.orvandelle.desktop/qx.db", "the meetings"},
        {"share/applications/io.orvandelle.desktop.desktop", "[Desktop Entry]"},
        {"state/io.orvandelle.desktop/logs/qx.log.2026-03-01", "the log"},
    };
    // The description the endpoint serves for a package made here, with the package served.
    UpdateDescription offered_package(const std::string& version, const SignedPackage& pkg) {
        auto d = SignedArchiveFacility::read_description(
            signed_description(version, server.url("/pkg.tar"), pkg.signature), "0.1.9");
        EXPECT_TRUE(d.has_value() && d->has_value());
        serve_package(pkg.bytes);
        return **d;
    }

    // The names in the prefix's lib/, sorted.
    std::vector<std::string> in_lib() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(prefix / "lib")) names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    std::vector<std::vector<std::string>> relaunches;
    std::vector<StartWatch> watches;
    FakeHttpServer server{TestCa::shared().localhost()};
};

TEST_F(FacilityTest, CheckFillsTheMarkersAndReadsTheDescription) {
    server.route("GET", "/update", HttpReply::json(200, description("0.2.0", server.url("/pkg.tar"), "pkg-0.2.0.tar.minisig").dump()));
    const auto r = check(server.url("/update") + "?target={{target}}&arch={{arch}}&version={{current_version}}&device=d1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    const auto& d = **r;
    EXPECT_EQ(d.version, "0.2.0");
    EXPECT_EQ(d.notes, "Fixes");
    EXPECT_EQ(d.pub_date, (PubDate{1772357400, 250'000'000, 3600}));
    EXPECT_EQ(d.raw.at("mandatory"), true);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.target, std::string("/update?target=linux&arch=") + update_arch() + "&version=0.1.9&device=d1");
}

TEST_F(FacilityTest, CheckOutcomesAndTheirKinds) {
    const auto refused_port = [] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }();
    const auto desc = [&](nlohmann::json patch) {
        auto d = description("0.2.0", server.url("/pkg.tar"), "pkg-0.2.0.tar.minisig");
        d.merge_patch(patch);
        return HttpReply::json(200, d.dump());
    };
    struct Case {
        const char* name;
        HttpReply reply;
        std::optional<Kind> fails;  // none: no newer version
    };
    const Case cases[] = {
        {"204 nothing newer", HttpReply::text(204, ""), std::nullopt},
        {"same version", desc({{"version", "0.1.9"}}), std::nullopt},
        {"older version (a replayed description)", desc({{"version", "0.1.5"}}), std::nullopt},
        {"server error", HttpReply::text(500, "oops"), Kind::network},
        {"not JSON", HttpReply::html(200, "<html>"), Kind::network},
        {"cut reply", HttpReply::dropped(), Kind::network},
        {"not an object", HttpReply::json(200, "[1]"), Kind::failed},
        {"unreadable version", desc({{"version", "v2"}}), Kind::failed},
        {"no url", desc({{"url", nullptr}}), Kind::failed},
        {"plain http package", desc({{"url", "http://127.0.0.1/pkg.tar"}}), Kind::failed},
        {"plain http package elsewhere", desc({{"url", "HTTP://cdn.example/pkg.tar"}}), Kind::failed},
        {"package URL without a host", desc({{"url", "https:///pkg.tar"}}), Kind::failed},
        {"bad pub_date", desc({{"pub_date", "yesterday"}}), Kind::failed},
        {"signature not a string", desc({{"signature", 5}}), Kind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/update", c.reply);
        const auto r = check(server.url("/update"));
        if (!c.fails) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, *c.fails) << r.error().message;
        }
    }
    const auto refused = check("https://127.0.0.1:" + std::to_string(refused_port) + "/update");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::network);
    const auto insecure = check("http://127.0.0.1:" + std::to_string(server.port()) + "/update");
    ASSERT_FALSE(insecure.has_value());
    EXPECT_EQ(insecure.error(), (FacilityError{Kind::failed, "update endpoint must use https"}));
    EXPECT_EQ(server.requests().size(), std::size(cases));  // the plain-http endpoint was never asked
}

TEST_F(FacilityTest, DownloadVerifiesTheSignature) {
    const auto good = read_file(kFixtures / "pkg-0.2.0.tar");
    auto tampered = good;
    tampered[600] ^= 1;
    struct Case {
        const char* name;
        std::string key;
        std::string sig;
        std::string bytes;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"good", test_key(), "pkg-0.2.0.tar.minisig", good, std::nullopt},
        {"bad", test_key(), "pkg-0.2.0.tar.minisig", tampered, "signature does not verify"},
        {"wrong key", test_key(), "pkg-0.2.0.tar.other.minisig", good, "signature key id does not match the public key"},
        {"signed for another version", test_key(), "pkg-0.1.5.tar.minisig", read_file(kFixtures / "pkg-0.1.5.tar"),
         "the signature is not for version 0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto update = offered("0.2.0", c.sig);
        serve_package(c.bytes);
        std::uint64_t got = 0;
        std::optional<std::uint64_t> total;
        const auto r = run(facility(c.key)->download(update, [&](std::uint64_t chunk, std::optional<std::uint64_t> t) {
            got += chunk;
            total = t;
        }));
        EXPECT_EQ(got, c.bytes.size());
        EXPECT_EQ(total, c.bytes.size());
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->bytes, good.size());
            EXPECT_EQ(read_file(r->file), good);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), (FacilityError{Kind::failed, *c.error}));
            EXPECT_FALSE(fs::exists(tmp.path() / "downloads" / "qx-update-0.2.0.tar"));
        }
    }
}

TEST_F(FacilityTest, DownloadFailuresOfTheServer) {
    auto update = offered("0.2.0", "pkg-0.2.0.tar.minisig");
    server.route("GET", "/pkg.tar", HttpReply::text(404, "gone"));
    auto r = run(facility()->download(update, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (FacilityError{Kind::network, "package download answered status 404"}));
    server.route("GET", "/pkg.tar", HttpReply{.status = 200, .body = std::string(4000, 'x')}.drop_in_body(100));
    r = run(facility()->download(update, {}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::network);
}

TEST_F(FacilityTest, InstallReplacesOnlyTheApplicationsTreeAndRelaunchesItsExecutable) {
    auto update = offered_package("0.2.0", signed_package(tmp.path() / "work", "0.2.0", standin()));
    auto f = facility();
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value()) << pkg.error().message;

    ASSERT_TRUE(f->install(update, *pkg).has_value());
    // The application's files are the new ones, through the link in bin/ too.
    EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.2.0\n");
    EXPECT_FALSE(fs::exists(tree / "resources" / "old-only.txt"));
    EXPECT_EQ(read_file(prefix / "bin" / "qx-desktop"), standin());
    EXPECT_TRUE(InstalledLayout{tree}.check_mark().has_value());
    EXPECT_FALSE(fs::exists(pkg->file));
    // Everything else in the prefix is as it was, no staging folder is left, and the
    // previous tree waits beside the new one until the new version has started.
    expect_foreign_untouched();
    const auto previous = prefix / "lib" / ".orvandelle.previous";
    EXPECT_EQ(in_lib(), (std::vector<std::string>{".orvandelle.previous", ".orvandelle.unproven", "Plug-Ins", "libother.so.1", "orvandelle",
                                                  "orvandelle-notes.txt"}));
    EXPECT_EQ(read_file(previous / "resources" / "version.txt"), "0.1.9\n");
    EXPECT_EQ(read_file(previous / "qx-desktop"), "old");

    // The relaunch starts the tree's executable with the arguments of this launch,
    // watching for the previous tree to go.
    f->request_relaunch();
    ASSERT_EQ(relaunches.size(), 1U);
    EXPECT_EQ(relaunches[0], (std::vector<std::string>{(tree / "qx-desktop").string(), "--from", "a b"}));
    ASSERT_EQ(watches.size(), 1U);
    EXPECT_EQ(watches[0].pending, previous);
    EXPECT_EQ(watches[0].restore, tree);
    EXPECT_EQ(watches[0].reason_variable, kRolledBackVariable);
    EXPECT_EQ(watches[0].started, prefix / "lib" / ".orvandelle.started");
    EXPECT_EQ(watches[0].started_variable, kStartedVariable);
    EXPECT_EQ(watches[0].window, kStartWindow);
    EXPECT_EQ(watches[0].restart_env, (std::vector<std::string>{"QX_UPDATE_ROLLED_BACK_VERSION=0.2.0"}));
    ASSERT_TRUE(spawn_detached(relaunches[0]).has_value());
    EXPECT_TRUE(qx::testing::eventually([&] { return read_file(tree / "relaunched.txt") == "--from\na b\n"; }));

    // Its start-up completed, the new version notes it for the waiter and keeps the
    // previous tree for the minute after; then it removes it.
    qx::testing::LogCapture logs;
    const ThisStart start{.started_mark = watches[0].started};
    EXPECT_EQ(settle_started_version(InstalledLayout{tree}, start, nullptr), kStartWindow);
    EXPECT_TRUE(fs::exists(watches[0].started));
    EXPECT_TRUE(fs::exists(previous));
    fs::remove(watches[0].started);
    retire_replaced_tree(InstalledLayout{tree});
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_EQ(in_lib(), (std::vector<std::string>{"Plug-Ins", "libother.so.1", "orvandelle", "orvandelle-notes.txt"}));
    EXPECT_EQ(logs.find("previous version removed").size(), 1U);
    EXPECT_TRUE(logs.find("update rolled back").empty());
}

// An install from before the launcher left bin/qx-desktop a link into the tree: the first
// proven start of a version that carries the launcher puts it in the link's place; a link
// to anything else, and a tree without the launcher, leave bin/ as it is.
TEST_F(FacilityTest, AProvenVersionPutsItsLauncherInPlaceOfALinkIntoTheTree) {
    const auto link = prefix / "bin" / "qx-desktop";
    settle_proven_version(InstalledLayout{tree}, "0.2.0", nullptr);  // no launcher in the tree
    EXPECT_TRUE(fs::is_symlink(link));
    write_file(tree / "launcher" / "qx-desktop", "the launcher");
    fs::remove(link);
    fs::create_symlink("/usr/bin/true", link);  // another program's
    settle_proven_version(InstalledLayout{tree}, "0.2.0", nullptr);
    EXPECT_EQ(fs::read_symlink(link), "/usr/bin/true");
    fs::remove(link);
    fs::create_symlink("../lib/orvandelle/qx-desktop", link);
    settle_proven_version(InstalledLayout{tree}, "0.2.0", nullptr);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "the launcher");
    EXPECT_EQ((fs::status(link).permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
    EXPECT_EQ(read_file(prefix / "bin" / "other-tool"), "another program");
    EXPECT_EQ(std::distance(fs::directory_iterator(prefix / "bin"), fs::directory_iterator()), 2);
}

// The unproven mark is written before the exchange: an install that cannot write it
// whole does not exchange anything, and leaves no mark.
TEST_F(FacilityTest, AnInstallWhoseMarkCannotBeWrittenLeavesTheTreeAsItWas) {
    auto update = offered_package("0.2.0", signed_package(tmp.path() / "work", "0.2.0", standin()));
    auto f = facility();
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value()) << pkg.error().message;
    // Where the mark is written first, a folder: the write fails as a full disk would.
    fs::create_directories(prefix / "lib" / ".orvandelle.unproven.part");
    const auto done = f->install(update, *pkg);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, FacilityError::Kind::failed);
    EXPECT_NE(done.error().message.find("cannot write"), std::string::npos) << done.error().message;
    EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.1.9\n");
    fs::remove(prefix / "lib" / ".orvandelle.unproven.part");
    EXPECT_EQ(in_lib(), (std::vector<std::string>{"Plug-Ins", "libother.so.1", "orvandelle", "orvandelle-notes.txt"}));
}

// A package whose executable could not start here is refused before anything changes.
TEST_F(FacilityTest, APackageThatCouldNotStartIsRefusedWithTheTreeUntouched) {
    struct Case {
        const char* name;
        std::string exe;
        unsigned mode;
        std::string error;
    };
    const Case cases[] = {
        {"built for another machine", for_another_machine(standin()), 0755, "is built for another machine"},
        {"a script", "#!/bin/sh\nexit 0\n", 0755, "is not an ELF executable"},
        {"cut short", standin().substr(0, 10), 0755, "is not an ELF executable"},
        {"not executable", standin(), 0644, "is not executable"},
        // Its own check mode, run from the staging folder, does not pass.
        {"a library it needs is not in the package", needs_missing_lib(), 0755,
         "error while loading shared libraries: libqx_update_throwaway.so"},
        {"its check crashes", standin(), 0755, "the new version cannot start: it was ended by signal 6"},
        {"its check faults", standin(), 0755, "the new version cannot start: it was ended by signal 11"},
        {"its check is killed from outside", standin(), 0755, "the new version cannot start: it was ended by signal 9"},
        {"its check is terminated from outside", standin(), 0755,
         "the new version cannot start: it was ended by signal 15"},
        {"its check fails", standin(), 0755,
         "the new version cannot start: it ended with status 3 (standin: failing its check as told)"},
        {"its check never ends", standin(), 0755, "the new version cannot start: it did not finish within 2000 ms"},
        {"its check says its version, closes its output and goes on", standin(), 0755,
         "the new version cannot start: it did not finish within 2000 ms"},
        {"it is another version", standin(), 0755,
         "the new version cannot start: it says it is version \"0.2.1\", the package is signed for 0.2.0"},
        // Bound lazily, its check would never reach the missing function.
        {"a library it carries lacks a function it calls", read_file(QX_UPDATE_LAZY_BOUND), 0755,
         "undefined symbol: qx_lazy_answer"},
    };
    const std::map<std::string, std::pair<std::string, std::string>> told = {
        {"its check crashes", {"crash", ""}},
        {"its check faults", {"segv", ""}},
        {"its check is killed from outside", {"killed", ""}},
        {"its check is terminated from outside", {"terminated", ""}},
        {"its check fails", {"fail", ""}},
        {"its check never ends", {"hang", ""}},
        {"its check says its version, closes its output and goes on", {"closes", ""}},
        {"it is another version", {"", "0.2.1"}},
    };
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> carried = {
        {"a library it carries lacks a function it calls",
         {{"lib/libqx_update_lazy.so", read_file(QX_UPDATE_LAZY_WITHOUT)}}},
    };
    // How they ended says nothing about the package: a later try may pass. All the others
    // would fail the same way again.
    const std::set<std::string> may_pass_again = {
        "its check never ends",
        "its check says its version, closes its output and goes on",
        "its check is killed from outside",
        "its check is terminated from outside",
    };
    const auto before = in_lib();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto how = told.contains(c.name) ? told.at(c.name) : std::pair<std::string, std::string>{};
        auto update = offered_package(
            "0.2.0", signed_package(tmp.path() / c.name, "0.2.0", c.exe, c.mode, how.first, how.second,
                                    carried.contains(c.name) ? carried.at(c.name)
                                                             : std::vector<std::pair<std::string, std::string>>{}));
        auto f = facility();
        const auto pkg = run(f->download(update, {}));
        ASSERT_TRUE(pkg.has_value()) << pkg.error().message;
        const auto r = f->install(update, *pkg);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::invalid);
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().may_pass_again, may_pass_again.contains(c.name));
        EXPECT_EQ(update_error_code(r.error()).code, "update.invalid");
        EXPECT_EQ(read_file(tree / "qx-desktop"), "old");
        EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.1.9\n");
        EXPECT_EQ(in_lib(), before);  // no staging folder, no previous tree
        EXPECT_FALSE(fs::exists(pkg->file));
    }
}

// The check mode keeps the private libraries it loaded until the process ends: what they
// allocated as they loaded is still theirs then (a leak checker at exit reports nothing).
TEST(TreeContents, ThePrivateLibrariesStayLoaded) {
    TempDir tmp;
    const auto tree = tmp.path() / "orvandelle";
    write_file(tree / "qx-desktop", "exe");
    write_file(tree / "lib" / "libqx_update_lazy.so", read_file(QX_UPDATE_LAZY_WITHOUT));
    write_file(tree / "qx-manifest", "# qx-desktop installed files\nqx-desktop\nlib/libqx_update_lazy.so\n");
    ASSERT_TRUE(check_tree_contents(InstalledLayout{tree}).has_value());
    const auto lib = tree / "lib" / "libqx_update_lazy.so";
    void* still = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still != nullptr) ::dlclose(still);
}

// A check that could not even be started says nothing about the package: it may pass on
// a later try.
TEST(SelfCheck, ACheckThatCouldNotBeStartedMayPassNextTime) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "orvandelle");
    const auto r = check_staged_tree_starts(tmp.path() / "orvandelle", "0.2.0", 2s);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("it could not be started"), std::string::npos) << r.error().message;
    EXPECT_TRUE(r.error().may_pass_again);
}

// The version the check says is the last line it writes: a line before it (a library's
// notice) does not refuse a good package.
TEST_F(FacilityTest, ACheckThatWritesMoreBeforeItsVersionPasses) {
    auto update = offered_package("0.2.0", signed_package(tmp.path() / "work", "0.2.0", standin(), 0755, "chatty"));
    auto f = facility();
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value()) << pkg.error().message;
    const auto r = f->install(update, *pkg);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.2.0\n");
}

// What an interrupted install left beside the tree goes at the next install, and so does
// a previous tree older than the running one.
TEST_F(FacilityTest, AnInterruptedInstallsLeftoversGoAtTheNextInstall) {
    write_file(prefix / "lib" / ".orvandelle.new-Ab12Cd" / "qx-desktop", "half unpacked");
    write_file(prefix / "lib" / ".orvandelle.old-Ef34Gh" / "resources" / "x", "half removed");
    write_file(prefix / "lib" / ".orvandelle.previous" / "resources" / "version.txt", "0.1.5\n");
    auto update = offered_package("0.2.0", signed_package(tmp.path() / "work", "0.2.0", standin()));
    auto f = facility();
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value()) << pkg.error().message;
    ASSERT_TRUE(f->install(update, *pkg).has_value());
    EXPECT_EQ(in_lib(), (std::vector<std::string>{".orvandelle.previous", ".orvandelle.unproven", "Plug-Ins", "libother.so.1", "orvandelle",
                                                  "orvandelle-notes.txt"}));
    EXPECT_EQ(read_file(prefix / "lib" / ".orvandelle.previous" / "resources" / "version.txt"), "0.1.9\n");
    EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.2.0\n");
    expect_foreign_untouched();
}

// A marked tree this process cannot replace (a prefix owned by another user) is refused
// when the check starts: nothing is asked, nothing downloaded, and the reason shows.
TEST_F(FacilityTest, ATreeThisUserCannotReplaceIsRefusedBeforeTheCheck) {
    server.route("GET", "/update",
                 HttpReply::json(200, description("0.2.0", server.url("/pkg.tar"), "pkg-0.2.0.tar.minisig").dump()));
    auto f = facility();
    auto updater = Updater::create(UpdaterOptions{.endpoint = server.url("/update"),
                                                  .current_version = "0.1.9",
                                                  .facility = f,
                                                  .emit = [](std::string_view, const std::string&) {
                                                      return std::expected<void, std::string>();
                                                  }});
    qx::testing::LogCapture logs;
    std::expected<std::optional<UpdateDescription>, FacilityError> checked;
    UpdateState state;
    {
        // The prefix as another user's: as root, this process runs as nobody meanwhile
        // (root may write anywhere); else lib/ loses its write bits.
        AsAnotherUsersPrefix other(tmp.path(), prefix / "lib");
        checked = run(f->check(server.url("/update"), 30s));
        state = run(updater->check_for_updates());
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, Kind::layout);
    EXPECT_NE(checked.error().message.find("cannot write beside " + tree.string()), std::string::npos)
        << checked.error().message;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(state.status, UpdateStatus::Failed);
    EXPECT_EQ(state.error_code, "update.unsupported_layout");
    const auto lines = logs.find("manual update check failed");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].field("error")->find("cannot write beside"), std::string::npos);
    EXPECT_EQ(in_lib(), (std::vector<std::string>{"Plug-Ins", "libother.so.1", "orvandelle", "orvandelle-notes.txt"}));
    // Writable again: the same check asks the endpoint.
    EXPECT_TRUE(run(f->check(server.url("/update"), 30s)).has_value());
    EXPECT_EQ(server.requests().size(), 1U);
}

// The version put back after a new one failed says why in its log, remembers the failed
// version as skipped and removes its tree at once.
TEST_F(FacilityTest, AVersionPutBackSaysWhyAndSkipsTheFailedVersion) {
    write_file(prefix / "lib" / ".orvandelle.previous" / "qx-desktop", "the version that ended");
    write_file(prefix / "lib" / ".orvandelle.new-Ab12Cd" / "qx-desktop", "half unpacked");
    const ThisStart start{.rolled_back_reason = "the new version ended with status 1 before completing its start-up",
                          .rolled_back_version = "0.2.0"};
    SkippedVersions skipped(tmp.path() / "data" / kSkippedVersionsFile);
    qx::testing::LogCapture logs;
    EXPECT_EQ(settle_started_version(InstalledLayout{tree}, start, &skipped), 0s);
    const auto lines = logs.find("update rolled back");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(*lines[0].field("reason"), "the new version ended with status 1 before completing its start-up");
    EXPECT_EQ(*lines[0].field("version"), "0.2.0");
    EXPECT_EQ(skipped.find("0.2.0"),
              (SkippedVersion{"0.2.0", "the new version ended with status 1 before completing its start-up", true}));
    EXPECT_FALSE(skipped.find("0.2.1"));
    EXPECT_FALSE(fs::exists(prefix / "lib" / ".orvandelle.previous"));
    EXPECT_FALSE(fs::exists(prefix / "lib" / ".orvandelle.new-Ab12Cd"));
}

// A version put back after a failure that may pass (a signal from outside, a crash, an
// exit) is tried again: it is skipped only at the third such rollback, and its count goes
// once it has started. One put back after the loader could not start it is skipped at once.
TEST_F(FacilityTest, AVersionPutBackAfterAFailureThatMayPassIsTriedAgain) {
    SkippedVersions skipped(tmp.path() / "data" / kSkippedVersionsFile);
    const auto roll_back = [&](const char* version, const std::string& reason, bool may_pass_again) {
        write_file(prefix / "lib" / ".orvandelle.previous" / "qx-desktop", "the version that ended");
        const ThisStart start{.rolled_back_reason = reason,
                              .rolled_back_version = version,
                              .rolled_back_may_pass_again = may_pass_again};
        EXPECT_EQ(settle_started_version(InstalledLayout{tree}, start, &skipped), 0s);
    };
    const std::string killed = "the new version was ended by signal 9 before completing its start-up";
    for (int i = 1; i < kTriesBeforeSkip; ++i) {
        roll_back("0.2.0", killed, true);
        EXPECT_FALSE(skipped.find("0.2.0"));
    }
    roll_back("0.2.0", killed, true);
    EXPECT_EQ(skipped.find("0.2.0"), (SkippedVersion{"0.2.0", killed, true}));

    roll_back("0.2.1", killed, true);
    settle_proven_version(InstalledLayout{tree}, "0.2.1", &skipped);  // installed again, and it started
    for (int i = 1; i < kTriesBeforeSkip; ++i) roll_back("0.2.1", killed, true);
    EXPECT_FALSE(skipped.find("0.2.1"));

    const std::string unloadable = "the new version ended with status 127 before completing its start-up";
    roll_back("0.2.2", unloadable, false);
    EXPECT_EQ(skipped.find("0.2.2"), (SkippedVersion{"0.2.2", unloadable, true}));
}

// The end of a start-up that no relaunch watches removes what an interrupted install
// left at once; the previous tree stays for the minute. Under a waiter both stay: the
// tree it may put back can be among them.
TEST_F(FacilityTest, AStartUpRemovesAnInterruptedInstallsLeftoversUnlessAWaiterWatches) {
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched);
        write_file(prefix / "lib" / ".orvandelle.new-Ab12Cd" / "qx-desktop", "half unpacked");
        write_file(prefix / "lib" / ".orvandelle.previous" / "qx-desktop", "the version before");
        ThisStart start;
        if (watched) start.started_mark = prefix / "lib" / ".orvandelle.started";
        EXPECT_EQ(settle_started_version(InstalledLayout{tree}, start, nullptr), kStartWindow);
        EXPECT_EQ(fs::exists(prefix / "lib" / ".orvandelle.new-Ab12Cd"), watched);
        EXPECT_TRUE(fs::exists(prefix / "lib" / ".orvandelle.previous"));
        retire_replaced_tree(InstalledLayout{tree});
        EXPECT_FALSE(fs::exists(prefix / "lib" / ".orvandelle.new-Ab12Cd"));
        EXPECT_FALSE(fs::exists(prefix / "lib" / ".orvandelle.previous"));
        fs::remove(prefix / "lib" / ".orvandelle.started");
    }
}

// A replaced tree kept at its staging name (it could not take the previous tree's name)
// outlives the removal of an interrupted install's leftovers at an unwatched start, is
// the one a watch would put back, and goes once the new version has started.
TEST_F(FacilityTest, AReplacedTreeKeptAtItsStagingNameStaysUntilTheNewVersionHasStarted) {
    const auto lib = prefix / "lib";
    const auto kept = lib / ".orvandelle.new-Ab12Cd";
    const auto interrupted = lib / ".orvandelle.new-Zz99Yy";
    write_file(kept / "qx-desktop", "the version before");
    write_file(interrupted / "qx-desktop", "half unpacked");
    write_file(lib / ".orvandelle.unproven", "0.2.0\n" + kept.string() + "\n");
    EXPECT_EQ(replaced_tree_of(tree), kept);
    EXPECT_EQ(settle_started_version(InstalledLayout{tree}, ThisStart{}, nullptr), kStartWindow);
    EXPECT_EQ(read_file(kept / "qx-desktop"), "the version before");
    EXPECT_FALSE(fs::exists(interrupted));
    retire_replaced_tree(InstalledLayout{tree});
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(lib / ".orvandelle.unproven"));
}

// A version installed on quit leaves its unproven mark; its first starts hand their
// launch to a waiter only when that mark and the replaced tree are there and the start is
// neither watched already nor a version put back. The mark goes with the replaced tree.
TEST_F(FacilityTest, OnlyAnUnprovenInstallHandsItsStartToAWaiter) {
    auto update = offered_package("0.2.0", signed_package(tmp.path() / "work", "0.2.0", standin()));
    auto f = facility();
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value()) << pkg.error().message;
    ASSERT_TRUE(f->install(update, *pkg).has_value());
    const auto unproven = prefix / "lib" / ".orvandelle.unproven";
    EXPECT_TRUE(fs::exists(unproven));
    EXPECT_EQ(unproven_version_of(tree), "0.2.0");
    EXPECT_EQ(replaced_tree_of(tree), previous_tree_of(tree));
    const InstalledLayout layout{tree};
    EXPECT_EQ(hand_start_to_waiter(layout, ThisStart{.started_mark = started_mark_of(tree)}, {}), std::nullopt);
    EXPECT_EQ(hand_start_to_waiter(layout, ThisStart{.rolled_back_reason = "ended"}, {}), std::nullopt);
    const auto watch = start_watch_of(tree, previous_tree_of(tree), "0.2.0");
    EXPECT_EQ(watch.pending, previous_tree_of(tree));
    EXPECT_EQ(watch.restore, tree);
    EXPECT_EQ(watch.restart_env, (std::vector<std::string>{"QX_UPDATE_ROLLED_BACK_VERSION=0.2.0"}));
    retire_replaced_tree(layout);
    EXPECT_FALSE(fs::exists(unproven));
    EXPECT_EQ(hand_start_to_waiter(layout, ThisStart{}, {}), std::nullopt);  // nothing left to watch
}

// A launch that comes while an install is between writing its unproven mark and its
// exchange sees a mark about another version than the tree's: it watches nothing yet and
// leaves the mark to the exchange, which makes it true. A mark that stays stale goes at an
// unwatched start, which holds the data folder's lock (no install of it is under way).
TEST_F(FacilityTest, AMarkAheadOfItsExchangeIsLeftToTheInstallAndAStaleOneGoesAtAnUnwatchedStart) {
    write_file(tree / kVersionFileName, "0.1.9\n");
    const InstalledLayout layout{tree};
    (void)signed_package(tmp.path() / "work", "0.2.0", standin(), 0755, {}, {}, {{kVersionFileName, "0.2.0\n"}});
    std::optional<UnprovenStart> seen_by_a_launch;
    const auto done = install_tree_from(tmp.path() / "work" / "pkg-0.2.0.tar", tree, {},
                                        [&](const fs::path& staging) -> std::expected<void, std::string> {
                                            auto marked = write_unproven_mark(tree, "0.2.0", staging);
                                            seen_by_a_launch = unproven_start_of(layout);
                                            return marked;
                                        });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_FALSE(seen_by_a_launch.has_value());
    const auto watched = unproven_start_of(layout);
    ASSERT_TRUE(watched.has_value());
    EXPECT_EQ(watched->version, "0.2.0");
    EXPECT_EQ(watched->kept, previous_tree_of(tree));

    // An install of 0.3.0 cut short before its exchange.
    const auto staged = prefix / "lib" / ".orvandelle.new-Ab12Cd";
    write_file(staged / "qx-desktop", "0.3.0, never exchanged");
    ASSERT_TRUE(write_unproven_mark(tree, "0.3.0", staged).has_value());
    EXPECT_FALSE(unproven_start_of(layout).has_value());
    for (const bool watched_start : {true, false}) {
        SCOPED_TRACE(watched_start);
        ThisStart start;
        if (watched_start) start.started_mark = started_mark_of(tree);
        (void)settle_started_version(layout, start, nullptr);
        EXPECT_EQ(fs::exists(unproven_mark_of(tree)), watched_start);
        EXPECT_EQ(fs::exists(staged), watched_start);
    }
    fs::remove(started_mark_of(tree));
}

// What the environment says about a start is read once and taken out of it: a program the
// start launches (a browser, and a launch of the application from a link there) is neither
// watched nor a version put back, and records no failure of its own.
TEST(ThisStartEnvironment, IsReadOnceAndNotPassedOnToThePrograms) {
    const std::vector<std::pair<const char*, const char*>> set = {
        {kStartedVariable, "/prefix/lib/.orvandelle.started"}, {kProgressVariable, "/prefix/lib/.orvandelle.starting"},
        {kRolledBackVariable, "it ended"}, {kRolledBackVersionVariable, "0.2.0"}, {kRolledBackOutsideVariable, "1"}};
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
    const ThisStart start = ThisStart::from_environment();
    EXPECT_EQ(start.started_mark, fs::path("/prefix/lib/.orvandelle.started"));
    EXPECT_EQ(start.progress_mark, fs::path("/prefix/lib/.orvandelle.starting"));
    EXPECT_EQ(start.rolled_back_reason, "it ended");
    EXPECT_EQ(start.rolled_back_version, "0.2.0");
    EXPECT_TRUE(start.rolled_back_may_pass_again);
    for (const auto& [name, value] : set) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
        for (const auto& entry : qx::started_environment()) EXPECT_FALSE(entry.starts_with(std::string(name) + "=")) << entry;
    }
    const ThisStart launched = ThisStart::from_environment();
    EXPECT_FALSE(launched.started_mark || launched.progress_mark || launched.rolled_back_reason);
}

TEST_F(FacilityTest, ALayoutWithoutTheManifestIsNeitherCheckedNorReplaced) {
    server.route("GET", "/update",
                 HttpReply::json(200, description("0.2.0", server.url("/pkg.tar"), "pkg-0.2.0.tar.minisig").dump()));
    serve_package(read_file(kFixtures / "pkg-0.2.0.tar"));
    auto f = facility();
    auto update = offered("0.2.0", "pkg-0.2.0.tar.minisig");
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value()) << pkg.error().message;

    // The old layout: the executable straight in the prefix's bin/, no manifest anywhere.
    struct Case {
        const char* name;
        std::function<void()> unmark;
    };
    const Case cases[] = {
        {"no manifest", [&] { fs::remove(tree / "qx-manifest"); }},
        {"not a manifest", [&] { write_file(tree / "qx-manifest", "qx-desktop\n"); }},
        {"the manifest a link", [&] {
             fs::rename(tree / "qx-manifest", tmp.path() / "manifest");
             fs::create_symlink(tmp.path() / "manifest", tree / "qx-manifest");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree);
        make_installed_tree(tree);
        c.unmark();
        const auto checked = check(server.url("/update"));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, Kind::layout);
        EXPECT_NE(checked.error().message.find("updates replace only the application's own folder: " + tree.string() +
                                               " is not an installed application folder"),
                  std::string::npos)
            << checked.error().message;
        const auto installed = f->install(update, *pkg);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), checked.error());
        EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.1.9\n");
        expect_foreign_untouched();
    }
    // The endpoint was never asked (the one request is the package's download above).
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_EQ(server.requests()[0].target, "/pkg.tar");

    // The updater shows why in its state and its log.
    qx::testing::LogCapture logs;
    auto updater = Updater::create(UpdaterOptions{.endpoint = server.url("/update"),
                                                  .current_version = "0.1.9",
                                                  .facility = f,
                                                  .emit = [](std::string_view, const std::string&) {
                                                      return std::expected<void, std::string>();
                                                  }});
    const auto state = run(updater->check_for_updates());
    EXPECT_EQ(state.status, UpdateStatus::Failed);
    EXPECT_EQ(state.error_code, "update.unsupported_layout");
    const auto lines = logs.find("manual update check failed");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(*lines[0].field("code"), "update.unsupported_layout");
    EXPECT_NE(lines[0].field("error")->find("is not an installed application folder"), std::string::npos);
}

TEST_F(FacilityTest, TheUpdateKeyComesFromTheUpdaterSettings) {
    // The application's own configuration carries a key that reads.
    EXPECT_TRUE(configured_update_key(kit::product_config().plugin("updater")).has_value());
    // Settings naming the test key verify the test packages.
    const auto pub = test_key();
    const auto settings = nlohmann::json{{"pubkey", base64::encode(std::string_view(pub))}, {"requireSignedVersion", true}};
    const auto key = configured_update_key(settings);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(*key, pub);
    auto update = offered("0.2.0", "pkg-0.2.0.tar.minisig");
    serve_package(read_file(kFixtures / "pkg-0.2.0.tar"));
    EXPECT_TRUE(run(facility(*key)->download(update, {})).has_value());

    for (const auto& bad : {nlohmann::json(nullptr), nlohmann::json::object(), nlohmann::json{{"pubkey", 5}},
                            nlohmann::json{{"pubkey", "%%%"}}, nlohmann::json{{"pubkey", "dW50cnVzdGVk"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(configured_update_key(bad).has_value());
    }
}

// app:version (the configuration's), the version the updater reports and sends, and the
// server's user agent are one text.
TEST(ProductVersion, TheConfigurationTheUpdaterAndTheServerSayTheSame) {
    EXPECT_EQ(kit::product_config().version, account::kProductVersion);
    EXPECT_EQ(account::user_agent(), "Orvandelle/" + kit::product_config().version + " (Linux)");
    const auto& package = kit::product_config().package.version;
    EXPECT_EQ(std::to_string(package.major) + "." + std::to_string(package.minor) + "." + std::to_string(package.patch),
              account::kProductVersion);
}

TEST_F(FacilityTest, InstallRefusesWhatIsNotANewerSignedPackage) {
    auto update = offered("0.2.0", "pkg-0.2.0.tar.minisig");
    serve_package(read_file(kFixtures / "pkg-0.2.0.tar"));
    auto f = facility();
    const auto pkg = run(f->download(update, {}));
    ASSERT_TRUE(pkg.has_value());

    // The package changed on disk after its download.
    const auto original = read_file(pkg->file);
    std::ofstream(pkg->file, std::ios::binary | std::ios::trunc) << original.substr(0, 1024);
    auto r = f->install(update, *pkg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (FacilityError{Kind::failed, "signature does not verify"}));
    std::ofstream(pkg->file, std::ios::binary | std::ios::trunc) << original;

    // A description that is not newer than the running version.
    auto older = update;
    older.version = "0.1.9";
    r = f->install(older, *pkg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (FacilityError{Kind::failed, "version 0.1.9 is not newer than 0.1.9"}));
    EXPECT_EQ(read_file(tree / "qx-desktop"), "old");
}

TEST_F(FacilityTest, TheUpdaterDownloadsFromTheServerAndInstallsOnQuit) {
    const auto pkg = signed_package(tmp.path() / "work", "0.2.0", standin());
    server.route("GET", "/update",
                 HttpReply::json(200, signed_description("0.2.0", server.url("/pkg.tar"), pkg.signature).dump()));
    serve_package(pkg.bytes);
    std::vector<std::string> statuses;
    auto updater = Updater::create(UpdaterOptions{
        .endpoint = server.url("/update"),
        .current_version = "0.1.9",
        .device_id = update_device_id("hw-1"),
        .facility = facility(),
        .emit = [&](std::string_view, const std::string& payload) -> std::expected<void, std::string> {
            statuses.push_back(nlohmann::json::parse(payload).at("status"));
            return {};
        }});
    const auto checked = run(updater->check_for_update());
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    ASSERT_TRUE(pump_until([&] { return updater->state().status == UpdateStatus::Ready; }));
    EXPECT_EQ(statuses.front(), "checking");
    EXPECT_EQ(statuses.back(), "ready");
    EXPECT_EQ(updater->state().available->pub_date, "2026-03-01T10:30:00.25+01:00");
    EXPECT_TRUE(updater->state().mandatory_pending());
    const auto target = server.requests().at(0).target;
    EXPECT_NE(target.find("&version=0.1.9&device=" + update_device_id("hw-1")), std::string::npos) << target;

    auto quit_install = [](std::shared_ptr<Updater> u) -> boost::asio::awaitable<bool> {
        co_await u->install_pending_update();
        co_return true;
    };
    run(quit_install(updater));
    EXPECT_EQ(read_file(tree / "resources" / "version.txt"), "0.2.0\n");
    expect_foreign_untouched();
    EXPECT_FALSE(updater->has_pending());
}

TEST(UnpackUstar, RefusesEntriesThatLeaveTheTree) {
    struct Case {
        const char* name;
        std::string archive;
        bool ok;
    };
    const std::string end(1024, '\0');
    const Case cases[] = {
        {"plain file", ustar_entry("a/b.txt", '0', "hi") + end, true},
        {"link inside", ustar_entry("a/", '5', "") + ustar_entry("l", '2', "", "a/x") + end, true},
        {"absolute name", ustar_entry("/etc/x", '0', "hi") + end, false},
        {"dot-dot name", ustar_entry("a/../../x", '0', "hi") + end, false},
        {"absolute link", ustar_entry("l", '2', "", "/etc") + end, false},
        {"link out", ustar_entry("a/l", '2', "", "../../x") + end, false},
        {"through a link", ustar_entry("l", '2', "", "a") + ustar_entry("a/", '5', "") + ustar_entry("l/x", '0', "hi") + end,
         false},
        {"file over a link", ustar_entry("l", '2', "", "x") + ustar_entry("l", '0', "hi") + end, false},
        // A name in a link's target may itself be a link: "up" is the tree, so "up/.."
        // is the folder above it.
        {"link through a link out", ustar_entry("up", '2', "", ".") + ustar_entry("esc", '2', "", "up/..") + end, false},
        {"link through links to the root",
         ustar_entry("a", '2', "", ".") + ustar_entry("b", '2', "", "a/a/a/../../..") + end, false},
        {"a later link turns an earlier one out",
         ustar_entry("b", '2', "", "c/..") + ustar_entry("c", '2', "", ".") + end, false},
        {"a link loop", ustar_entry("l1", '2', "", "l2") + ustar_entry("l2", '2', "", "l1") + end, false},
        {"link through a link inside",
         ustar_entry("a/", '5', "") + ustar_entry("up", '2', "", ".") + ustar_entry("in", '2', "", "up/a/../a") + end, true},
        {"link to a link", ustar_entry("a/", '5', "") + ustar_entry("l1", '2', "", "a") + ustar_entry("a/l2", '2', "", "../l1") + end,
         true},
        {"device", ustar_entry("d", '3', "") + end, false},
        {"bad checksum", [] {
             auto a = ustar_entry("x", '0', "hi");
             a[0] = 'y';
             return a;
         }(),
         false},
        {"truncated body", ustar_entry("x", '0', std::string(600, 'a')).substr(0, 800), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::ofstream(tmp.path() / "a.tar", std::ios::binary) << c.archive;
        fs::create_directory(tmp.path() / "out");
        const auto r = unpack_ustar(tmp.path() / "a.tar", tmp.path() / "out");
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    }
}

// After the exchange the replaced tree takes the previous tree's name; where that fails
// (here the name is taken by a folder that is not empty) it is kept where it is, a
// warning says where, and the install reports that place for the relaunch to put back.
TEST(InstallTree, AReplacedTreeThatCannotTakeItsNameIsKeptWhereItIs) {
    TempDir tmp;
    const auto replaced = tmp.path() / ".orvandelle.new-Ab12Cd";
    const auto previous = tmp.path() / ".orvandelle.previous";
    make_installed_tree(replaced);
    write_file(previous / "in-the-way.txt", "something else");
    qx::testing::LogCapture logs;
    EXPECT_EQ(keep_replaced_tree(replaced, previous), replaced);
    EXPECT_EQ(read_file(replaced / "qx-desktop"), "old");
    EXPECT_TRUE(InstalledLayout{replaced}.check_mark().has_value());
    const auto lines = logs.find("previous version kept in the staging folder");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(*lines[0].field("folder"), replaced.string());

    fs::remove_all(previous);
    EXPECT_EQ(keep_replaced_tree(replaced, previous), previous);
    EXPECT_EQ(read_file(previous / "qx-desktop"), "old");
    EXPECT_FALSE(fs::exists(replaced));
}

TEST(InstallTree, RefusesAPackageWithoutTheExecutableOrItsManifest) {
    const std::string end(1024, '\0');
    const std::string manifest = "# qx-desktop installed files\nqx-desktop\n";
    const auto exe = ustar_entry("qx-desktop", '0', standin(), {}, 0755);
    struct Case {
        const char* name;
        std::string archive;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"no executable", ustar_entry("qx-manifest", '0', manifest) + end, "the package holds no qx-desktop"},
        {"no manifest", exe + end, "the package holds no manifest of its files"},
        {"the executable a folder", ustar_entry("qx-desktop/", '5', "") + ustar_entry("qx-manifest", '0', manifest) + end,
         "the package holds no qx-desktop"},
        {"the executable a script", ustar_entry("qx-desktop", '0', "#!/bin/sh\n", {}, 0755) +
                                        ustar_entry("qx-manifest", '0', manifest) + end,
         "the package's qx-desktop is not an ELF executable"},
        {"complete", exe + ustar_entry("qx-manifest", '0', manifest) + end, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto tree = tmp.path() / "lib" / "orvandelle";
        make_installed_tree(tree);
        std::ofstream(tmp.path() / "p.tar", std::ios::binary) << c.archive;
        const auto r = install_tree_from(tmp.path() / "p.tar", tree);
        std::vector<std::string> in_lib;
        for (const auto& e : fs::directory_iterator(tmp.path() / "lib")) in_lib.push_back(e.path().filename().string());
        std::ranges::sort(in_lib);
        if (c.error) {
            EXPECT_EQ(r, std::unexpected(TreeInstallError{true, *c.error}));
            EXPECT_EQ(read_file(tree / "qx-desktop"), "old");
            // Only the tree is in lib/: no staging folder is left behind.
            EXPECT_EQ(in_lib, std::vector<std::string>{"orvandelle"});
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(read_file(tree / "qx-desktop"), standin());
            EXPECT_EQ(in_lib, (std::vector<std::string>{".orvandelle.previous", "orvandelle"}));
            EXPECT_EQ(retire_previous_tree(tree), true);
            EXPECT_EQ(retire_previous_tree(tree), false);
            EXPECT_FALSE(fs::exists(tmp.path() / "lib" / ".orvandelle.previous"));
        }
    }
}

}  // namespace
}  // namespace qx::desktop
