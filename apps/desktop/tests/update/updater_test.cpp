#include "qx/desktop/update/updater.hpp"

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/desktop/commands/command_dispatcher.hpp"
#include "qx/desktop/commands/updater_commands.hpp"
#include "qx/rt/oneshot.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/sha256.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/temp_dir.hpp"
#include "store_commands_fixture.hpp"

namespace qx::desktop {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qx::testing::LogCapture;
using Level = qx::log::Level;
using S = UpdateStatus;
namespace fs = std::filesystem;

TEST(UpdaterConfig, EndpointFromTheEnvironmentOrTheServer) {
    EXPECT_EQ(updater_endpoint("  https://u.example/check \n", "https://orvandelle.app"), "https://u.example/check");
    EXPECT_EQ(updater_endpoint(" \t", "https://orvandelle.app"), "https://orvandelle.app/api/v1/app/update");
    EXPECT_EQ(updater_endpoint("https://u.example/\xff", "https://s"), "https://s/api/v1/app/update");
    EXPECT_EQ(updater_endpoint(nullptr, "https://s"), "https://s/api/v1/app/update");
    EXPECT_EQ(updater_endpoint(nullptr, std::nullopt), std::nullopt);
    EXPECT_EQ(updater_endpoint("", std::nullopt), std::nullopt);
}

TEST(UpdaterConfig, DeviceIdIsAPrefixOfAHash) {
    EXPECT_EQ(update_device_id(""), "");
    const auto id = update_device_id("C02X1234");
    EXPECT_EQ(id, Sha256::hex(std::string_view("update|C02X1234")).substr(0, 32));
    EXPECT_EQ(id.size(), 32u);
}

TEST(UpdaterConfig, CheckUrlCarriesTheMarkersAndTheQuery) {
    const std::string markers = "?target={{target}}&arch={{arch}}&version={{current_version}}";
    struct Case {
        const char* name;
        std::string endpoint;
        std::string device;
        std::optional<std::string> language;
        std::string want;
    };
    const Case cases[] = {
        {"bare", "https://u.example/api/v1/app/update", "", std::nullopt,
         "https://u.example/api/v1/app/update" + markers},
        {"device and locale", "https://u.example/u", "D", "de", "https://u.example/u" + markers + "&device=D&locale=de"},
        {"own query kept, fragment dropped", "https://u.example/u?channel=beta#top", "D", "zh-CN",
         "https://u.example/u" + markers + "&channel=beta&device=D&locale=zh-CN"},
        {"empty query", "https://u.example/u?", "", std::nullopt, "https://u.example/u" + markers},
        {"locale with underscore left out", "https://u.example/u", "", "en_US", "https://u.example/u" + markers},
        {"locale too long left out", "https://u.example/u", "", "abcdefghijklmnopq", "https://u.example/u" + markers},
        {"16-character locale kept", "https://u.example/u", "", "abcdefghijklmnop",
         "https://u.example/u" + markers + "&locale=abcdefghijklmnop"},
        {"empty locale left out", "https://u.example/u", "", "", "https://u.example/u" + markers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_check_url(c.endpoint, c.device, c.language), c.want);
    }
    const auto bad = build_check_url("not a url", "", std::nullopt);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "update.failed");
    EXPECT_TRUE(bad.error().message.starts_with("update endpoint: ")) << bad.error().message;
}

TEST(UpdaterRules, ProgressIsPublishedInStepsOfFive) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        std::uint8_t last;
        std::optional<std::uint8_t> want;
    };
    const Case cases[] = {
        {50, std::nullopt, 0, std::nullopt},  // no total: nothing
        {50, 0, 0, std::nullopt},
        {4, 100, 0, std::nullopt},
        {5, 100, 0, 5},
        {97, 100, 90, 97},
        {100, 100, 97, std::nullopt},
        {100, 100, 95, 100},
        {300, 100, 0, 100},  // more than announced: capped
        {UINT64_MAX, UINT64_MAX, 0, 100},
        {100, 100, 252, std::nullopt},  // the step saturates at 255
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + " last " + std::to_string(c.last));
        EXPECT_EQ(progress_to_publish(c.received, c.total, c.last), c.want);
    }
    EXPECT_EQ(update_error_code({FacilityError::Kind::network, "connect failed"}),
              (AppError{"update.network", "connect failed"}));
    EXPECT_EQ(update_error_code({FacilityError::Kind::failed, "signature does not verify"}),
              (AppError{"update.failed", "signature does not verify"}));
    EXPECT_EQ(update_error_code({FacilityError::Kind::layout, "no manifest"}),
              (AppError{"update.unsupported_layout", "no manifest"}));
    EXPECT_EQ(update_error_code({FacilityError::Kind::invalid, "built for another machine"}),
              (AppError{"update.invalid", "built for another machine"}));
}

TEST(UpdaterRules, StateIsWrittenWithItsKeysInOrder) {
    UpdateState s{.status = S::Downloading,
                  .current_version = "0.1.9",
                  .available = AvailableUpdate{"0.2.0", "", std::nullopt, true},
                  .progress = 35,
                  .last_checked_ms = 1700000000000,
                  .error_code = std::nullopt,
                  .enabled = true};
    EXPECT_EQ(nlohmann::ordered_json(s).dump(),
              R"({"status":"downloading","currentVersion":"0.1.9","available":{"version":"0.2.0","notes":"",)"
              R"("pubDate":null,"mandatory":true},"progress":35,"lastCheckedMs":1700000000000,"errorCode":null,"enabled":true,)"
              R"("skipped":null,"triedAgain":null})");
    EXPECT_EQ(nlohmann::ordered_json(UpdateState{.current_version = "0.1.9"}).dump(),
              R"({"status":"idle","currentVersion":"0.1.9","available":null,"progress":null,"lastCheckedMs":null,)"
              R"("errorCode":null,"enabled":false,"skipped":null,"triedAgain":null})");
    EXPECT_EQ(nlohmann::ordered_json(UpdateState{.current_version = "0.1.9", .skipped = SkippedVersion{"0.2.0", "why"}})
                  .at("skipped")
                  .dump(),
              R"({"version":"0.2.0","reason":"why","rolledBack":false,"mandatory":false})");
    EXPECT_EQ(nlohmann::ordered_json(UpdateState{.current_version = "0.1.9",
                                                 .skipped = SkippedVersion{"0.2.0", "why", true, true}})
                  .at("skipped")
                  .dump(),
              R"({"version":"0.2.0","reason":"why","rolledBack":true,"mandatory":true})");
    EXPECT_EQ(nlohmann::ordered_json(UpdateState{.current_version = "0.1.9",
                                                 .tried_again = SkippedVersion{"0.2.0", "why", true, false}})
                  .at("triedAgain")
                  .dump(),
              R"({"version":"0.2.0","reason":"why","rolledBack":true,"mandatory":false})");
}

// A facility that answers from scripts and records what it was asked.
class ScriptedFacility final : public UpdateFacility {
public:
    using CheckResult = std::expected<std::optional<UpdateDescription>, FacilityError>;
    struct Download {
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
        std::expected<DownloadedPackage, FacilityError> result = DownloadedPackage{"/nonexistent/pkg.tar", 100};
        std::optional<rt::OneshotReceiver<bool>> gate;  // the download waits for it
    };

    std::deque<CheckResult> checks;
    std::deque<Download> downloads;
    std::deque<std::expected<void, FacilityError>> installs;
    std::vector<std::string> urls;
    std::vector<std::string> downloaded;
    std::vector<std::string> installed;
    int relaunches = 0;

    awaitable<CheckResult> check(std::string url, rt::Duration timeout) override {
        EXPECT_EQ(timeout, std::chrono::seconds(30));
        urls.push_back(std::move(url));
        if (checks.empty()) co_return std::optional<UpdateDescription>();
        auto r = std::move(checks.front());
        checks.pop_front();
        co_return r;
    }
    awaitable<std::expected<DownloadedPackage, FacilityError>> download(UpdateDescription update,
                                                                       ChunkFn on_chunk) override {
        downloaded.push_back(update.version);
        auto d = std::move(downloads.front());
        downloads.pop_front();
        if (d.gate) (void)co_await d.gate->recv();
        for (const auto& [len, total] : d.chunks) on_chunk(len, total);
        co_return d.result;
    }
    std::expected<void, FacilityError> install(const UpdateDescription& update, const DownloadedPackage&) override {
        installed.push_back(update.version);
        if (installs.empty()) return {};
        auto r = installs.front();
        installs.pop_front();
        return r;
    }
    void request_relaunch() override { ++relaunches; }
};

UpdateDescription release(std::string version, nlohmann::json raw = nlohmann::json::object()) {
    UpdateDescription d;
    d.version = std::move(version);
    d.notes = "Notes";
    d.pub_date = PubDate{1772357400, 0, 0};
    d.raw = std::move(raw);
    return d;
}

class UpdaterTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    std::shared_ptr<Updater> make(std::optional<std::string> endpoint = "https://u.example/update") {
        return Updater::create(UpdaterOptions{
            .endpoint = std::move(endpoint),
            .current_version = "0.1.9",
            .device_id = "dev",
            .facility = facility,
            .emit = [this](std::string_view event, const std::string& payload) -> std::expected<void, std::string> {
                EXPECT_EQ(event, "update:state");
                events.push_back(nlohmann::json::parse(payload));
                if (emit_fails) return std::unexpected(std::string("no window"));
                return {};
            },
            .ui_language = [this] { return language; },
            .clock = &clock,
            .skipped = skipped,
        });
    }
    // The statuses of the events so far, as words, then cleared.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.at("status"));
        events.clear();
        return out;
    }
    // Runs an operation without result to its end.
    void finish(awaitable<void> op) {
        auto wrapped = [](awaitable<void> o) -> awaitable<bool> {
            co_await std::move(o);
            co_return true;
        };
        run(wrapped(std::move(op)));
    }
    // Runs a check and lets a download it started run to its end.
    std::expected<UpdateState, AppError> check(Updater& u) {
        auto r = run(u.check_for_update());
        rt::run_until_idle(ioc);
        return r;
    }

    rt::VirtualClock clock{1'700'000'000'000};
    qx::testing::TempDir data;
    std::shared_ptr<SkippedVersions> skipped = std::make_shared<SkippedVersions>(data.path() / kSkippedVersionsFile);
    std::shared_ptr<ScriptedFacility> facility = std::make_shared<ScriptedFacility>();
    std::vector<nlohmann::json> events;
    bool emit_fails = false;
    std::optional<std::string> language = "de";
};

TEST_F(UpdaterTest, AnUpdateIsDownloadedWithProgressAndWaits) {
    auto u = make();
    facility->checks.push_back(std::optional(release("0.2.0", {{"mandatory", true}})));
    facility->downloads.push_back({.chunks = {{90, 100}, {7, 100}, {3, 100}}});
    LogCapture logs;
    const auto r = check(*u);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, S::Downloading);
    EXPECT_EQ(r->progress, 0);
    ASSERT_EQ(facility->urls.size(), 1u);
    EXPECT_EQ(facility->urls[0], "https://u.example/update?target={{target}}&arch={{arch}}&version={{current_version}}"
                                 "&device=dev&locale=de");

    std::vector<nlohmann::json> progress;
    for (const auto& e : events) progress.push_back(e.at("progress"));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "downloading", "downloading", "downloading", "ready"}));
    EXPECT_EQ(progress, (std::vector<nlohmann::json>{nullptr, 0, 90, 97, nullptr}));
    const auto s = u->state();
    EXPECT_EQ(s.status, S::Ready);
    EXPECT_EQ(s.available, (AvailableUpdate{"0.2.0", "Notes", "2026-03-01T09:30:00Z", true}));
    EXPECT_EQ(s.last_checked_ms, 1'700'000'000'000u);
    EXPECT_TRUE(s.mandatory_pending());
    EXPECT_TRUE(u->has_pending());
    EXPECT_TRUE(logs.contains(Level::info, "qx_desktop_lib::updater", "downloading update"));
    const auto done = logs.find("update downloaded and verified");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("bytes"), "100");
}

TEST_F(UpdaterTest, MandatoryOnlyForTheJsonValueTrue) {
    struct Case {
        nlohmann::json raw;
        bool want;
    };
    const Case cases[] = {
        {{{"mandatory", true}}, true},   {{{"mandatory", false}}, false}, {{{"mandatory", "true"}}, false},
        {{{"mandatory", 1}}, false},     {nlohmann::json::object(), false}, {nlohmann::json::array({true}), false},
        {{{"x", {{"mandatory", true}}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.dump());
        facility = std::make_shared<ScriptedFacility>();
        auto u = make();
        facility->checks.push_back(std::optional(release("0.2.0", c.raw)));
        facility->downloads.push_back({});
        ASSERT_TRUE(check(*u).has_value());
        EXPECT_EQ(u->state().available->mandatory, c.want);
        // The updater is the gate start_session asks.
        EXPECT_EQ(u->mandatory_update_pending(), c.want);
        EXPECT_EQ(check_mandatory_update(u.get()).has_value(), !c.want);
    }
}

TEST_F(UpdaterTest, ChecksThatFailOrFindNothing) {
    auto u = make();
    // A failed check without a package.
    facility->checks.push_back(std::unexpected(FacilityError{FacilityError::Kind::network, "connect failed"}));
    auto r = check(*u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (AppError{"update.network", "connect failed"}));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "failed"}));
    EXPECT_EQ(u->state().error_code, "update.network");

    // A package is downloaded; a failed check then keeps "ready" and notes the code.
    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({});
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(u->state().error_code, std::nullopt);
    statuses();
    clock.advance(ioc, 1s);
    facility->checks.push_back(std::unexpected(FacilityError{FacilityError::Kind::failed, "bad description"}));
    ASSERT_FALSE(check(*u).has_value());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "ready"}));
    EXPECT_EQ(u->state().error_code, "update.failed");
    EXPECT_EQ(u->state().last_checked_ms, 1'700'000'001'000u);

    // The same version again: nothing is downloaded.
    facility->checks.push_back(std::optional(release("0.2.0")));
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(facility->downloaded.size(), 1u);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "ready"}));
    EXPECT_EQ(u->state().error_code, std::nullopt);

    // Nothing newer: the package is dropped.
    facility->checks.push_back(std::optional<UpdateDescription>());
    const auto up = check(*u);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->status, S::UpToDate);
    EXPECT_EQ(up->available, std::nullopt);
    EXPECT_FALSE(u->has_pending());
    EXPECT_EQ(run(u->install_update(false)).error().code, "update.not_ready");
}

TEST_F(UpdaterTest, ANewerVersionReplacesTheWaitingPackageOnlyWhenVerified) {
    auto u = make();
    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({});
    ASSERT_TRUE(check(*u).has_value());
    facility->checks.push_back(std::optional(release("0.3.0")));
    facility->downloads.push_back({.chunks = {{10, std::nullopt}},
                                   .result = std::unexpected(FacilityError{FacilityError::Kind::failed, "signature does not verify"})});
    LogCapture logs;
    statuses();
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "downloading", "failed"}));
    EXPECT_EQ(u->state().progress, std::nullopt);
    EXPECT_EQ(u->state().error_code, "update.failed");
    EXPECT_TRUE(logs.contains(Level::warn, "qx_desktop_lib::updater", "update download failed"));
    // Later checks that fail, or find the waiting version again, show it as ready.
    facility->checks.push_back(std::unexpected(FacilityError{FacilityError::Kind::network, "offline"}));
    ASSERT_FALSE(check(*u).has_value());
    facility->checks.push_back(std::optional(release("0.2.0")));
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "ready", "ready", "ready"}));
    // The verified 0.2.0 still waits and is what an install takes.
    EXPECT_TRUE(run(u->install_update(false)).has_value());
    EXPECT_EQ(facility->installed, std::vector<std::string>{"0.2.0"});
    EXPECT_EQ(facility->relaunches, 1);
}

TEST_F(UpdaterTest, AManualCheckWaitsForTheRunningDownload) {
    auto u = make();
    auto [gate_tx, gate_rx] = rt::Oneshot<bool>::channel();
    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({.gate = std::move(gate_rx)});
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(u->state().status, S::Downloading);

    auto manual = start(u->check_for_updates());
    rt::run_until_idle(ioc);
    EXPECT_FALSE(manual->done);
    EXPECT_EQ(facility->urls.size(), 1u);
    (void)gate_tx.send(true);
    pump_until([&] { return manual->done; });
    EXPECT_EQ(facility->urls.size(), 2u);
    EXPECT_EQ(manual->value->status, S::UpToDate);
}

TEST_F(UpdaterTest, InstallUpdateRefusalsAndFailure) {
    auto u = make();
    auto r = run(u->install_update(false));
    EXPECT_EQ(r.error(), (AppError{"update.not_ready", "no downloaded update to install"}));

    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({});
    ASSERT_TRUE(check(*u).has_value());
    statuses();
    r = run(u->install_update(true));
    EXPECT_EQ(r.error(), (AppError{"update.session_active", "end the session before installing the update"}));
    EXPECT_TRUE(u->has_pending());
    EXPECT_TRUE(events.empty());

    facility->installs.push_back(std::unexpected(FacilityError{FacilityError::Kind::failed, "install: disk full"}));
    r = run(u->install_update(false));
    EXPECT_EQ(r.error(), (AppError{"update.failed", "install: disk full"}));
    EXPECT_EQ(statuses(), std::vector<std::string>{"failed"});
    EXPECT_FALSE(u->has_pending());
    EXPECT_EQ(facility->relaunches, 0);
}

TEST_F(UpdaterTest, InstallOnQuitLogsAndLeavesTheStateAlone) {
    auto u = make();
    finish(u->install_pending_update());  // nothing waiting: nothing happens
    EXPECT_TRUE(facility->installed.empty());
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok);
        facility->checks.push_back(std::optional(release(ok ? "0.2.0" : "0.3.0")));
        facility->downloads.push_back({});
        ASSERT_TRUE(check(*u).has_value());
        if (!ok) facility->installs.push_back(std::unexpected(FacilityError{FacilityError::Kind::failed, "broken"}));
        events.clear();
        LogCapture logs;
        finish(u->install_pending_update());
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(u->state().status, S::Ready);
        EXPECT_FALSE(u->has_pending());
        if (ok) {
            EXPECT_TRUE(logs.contains(Level::info, "qx_desktop_lib::updater", "update installed on quit"));
        } else {
            const auto lines = logs.find("install on quit failed");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(*lines[0].field("code"), "update.failed");
        }
    }
    EXPECT_EQ(facility->relaunches, 0);
}

// A package that could not start is refused on every install path: its version is
// remembered with the reason, the state says so, and no later check downloads it again
// (nor does an updater started afresh on the same data folder); a newer one is offered.
TEST_F(UpdaterTest, ARefusedVersionIsSkippedFromThenOn) {
    const std::string why = "install: the new version cannot start: it ended with status 127";
    for (const bool on_quit : {false, true}) {
        SCOPED_TRACE(on_quit);
        fs::remove(skipped->file());
        auto u = make();
        facility->checks.push_back(std::optional(release("0.2.0", {{"mandatory", true}})));
        facility->downloads.push_back({});
        ASSERT_TRUE(check(*u).has_value());
        ASSERT_EQ(u->state().status, S::Ready);
        facility->installs.push_back(std::unexpected(FacilityError{FacilityError::Kind::invalid, why}));
        events.clear();
        LogCapture logs;
        if (on_quit) {
            finish(u->install_pending_update());
            EXPECT_EQ(*logs.find("install on quit failed").at(0).field("code"), "update.invalid");
        } else {
            EXPECT_EQ(run(u->install_update(false)).error(), (AppError{"update.invalid", why}));
        }
        EXPECT_EQ(facility->relaunches, 0);
        auto s = u->state();
        EXPECT_EQ(s.status, S::Failed);
        EXPECT_EQ(s.error_code, "update.invalid");
        // The release offered it as required: the page says where to get it instead.
        EXPECT_EQ(s.skipped, (SkippedVersion{"0.2.0", why, false, true}));
        EXPECT_FALSE(s.available);  // nor does it hold sessions back as mandatory
        EXPECT_FALSE(u->mandatory_update_pending());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("skipped").at("reason"), why);
        EXPECT_EQ(skipped->find("0.2.0"), (SkippedVersion{"0.2.0", why}));

        // The same version again, here and after a restart: nothing is downloaded.
        for (const auto& updater : {u, make()}) {
            facility->checks.push_back(std::optional(release("0.2.0", {{"mandatory", true}})));
            const auto downloads = facility->downloaded.size();
            auto again = run(updater->check_for_updates());
            EXPECT_EQ(facility->downloaded.size(), downloads);
            EXPECT_EQ(again.status, S::UpToDate);
            EXPECT_FALSE(again.available);
            EXPECT_EQ(again.skipped, (SkippedVersion{"0.2.0", why, false, true}));
            EXPECT_FALSE(updater->has_pending());
        }
        // A later version is offered and downloaded as usual.
        facility->checks.push_back(std::optional(release("0.2.1")));
        facility->downloads.push_back({});
        ASSERT_TRUE(check(*u).has_value());
        EXPECT_EQ(facility->downloaded.back(), "0.2.1");
        EXPECT_EQ(u->state().status, S::Ready);
        EXPECT_FALSE(u->state().skipped);
    }
}

// A check that failed in a way that may pass (killed from outside, out of time) leaves
// the version offered: it is downloaded and tried again, and skipped only at the third
// such failure in a row, on either install path. A failure that would come again skips it
// at once, whatever came before.
TEST_F(UpdaterTest, AVersionWhoseCheckMayPassIsTriedAgainBeforeItIsSkipped) {
    const std::string killed = "install: the new version cannot start: it was ended by signal 9";
    const std::string crashed = "install: the new version cannot start: it was ended by signal 11";
    for (const bool on_quit : {false, true}) {
        SCOPED_TRACE(on_quit);
        fs::remove(skipped->file());
        // One updater per try, as after each restart.
        std::optional<SkippedVersion> offered_again;  // what the check before the install said
        const auto try_install = [&](const FacilityError& e) -> std::shared_ptr<Updater> {
            auto u = make();
            facility->checks.push_back(std::optional(release("0.2.0", {{"mandatory", true}})));
            facility->downloads.push_back({});
            EXPECT_TRUE(check(*u).has_value());
            EXPECT_EQ(u->state().status, S::Ready);
            offered_again = u->state().tried_again;
            facility->installs.push_back(std::unexpected(e));
            if (on_quit) {
                finish(u->install_pending_update());
            } else {
                const auto done = run(u->install_update(false));
                EXPECT_FALSE(done.has_value());
                if (!done) {
                    EXPECT_EQ(done.error().code, u->state().error_code.value_or(""));
                }
            }
            return u;
        };
        const FacilityError from_outside{FacilityError::Kind::invalid, killed, true};
        for (int i = 1; i < kTriesBeforeSkip; ++i) {
            SCOPED_TRACE(i);
            const auto u = try_install(from_outside);
            const auto s = u->state();
            EXPECT_EQ(s.status, S::Failed);
            EXPECT_EQ(s.error_code, "update.failed");
            EXPECT_FALSE(s.skipped);
            EXPECT_TRUE(s.available);  // still offered, still required
            EXPECT_FALSE(skipped->find("0.2.0"));
            // The page says it is tried again, from the failed install on and at the next check.
            EXPECT_EQ(s.tried_again, (SkippedVersion{"0.2.0", killed, false, true}));
            EXPECT_EQ(offered_again, i == 1 ? std::nullopt : std::optional(SkippedVersion{"0.2.0", killed, false, true}));
        }
        const auto last = try_install(from_outside);
        EXPECT_EQ(offered_again, (SkippedVersion{"0.2.0", killed, false, true}));
        EXPECT_EQ(last->state().error_code, "update.invalid");
        EXPECT_EQ(last->state().skipped, (SkippedVersion{"0.2.0", killed, false, true}));
        EXPECT_EQ(skipped->find("0.2.0"), (SkippedVersion{"0.2.0", killed}));

        // One that would come again skips at once, after one that may pass.
        fs::remove(skipped->file());
        (void)try_install(from_outside);
        EXPECT_FALSE(skipped->find("0.2.0"));
        const auto hard = try_install(FacilityError{FacilityError::Kind::invalid, crashed});
        EXPECT_EQ(hard->state().skipped, (SkippedVersion{"0.2.0", crashed, false, true}));
        EXPECT_EQ(skipped->find("0.2.0"), (SkippedVersion{"0.2.0", crashed}));
    }
}

// A version put back after its first start failed in a way that may pass is offered again
// by the next check, and the state says it is tried again and why; not for another version,
// nor once nothing is offered.
TEST_F(UpdaterTest, AVersionPutBackThatMayPassIsOfferedAsTriedAgain) {
    const std::string why = "the new version ended with status 1 before completing its start-up; the previous version was put back";
    ASSERT_TRUE(skipped->note_failure({"0.2.0", why, true}, true).has_value());
    auto u = make();
    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({});
    events.clear();
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(facility->downloaded.back(), "0.2.0");
    EXPECT_EQ(u->state().tried_again, (SkippedVersion{"0.2.0", why, true, false}));
    EXPECT_FALSE(u->state().skipped);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("triedAgain").at("rolledBack"), true);
    facility->checks.push_back(std::optional(release("0.2.1")));
    facility->downloads.push_back({});
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_FALSE(u->state().tried_again);
    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({});
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_TRUE(u->state().tried_again);
    facility->checks.push_back(std::nullopt);
    ASSERT_TRUE(check(*u).has_value());
    EXPECT_EQ(u->state().status, S::UpToDate);
    EXPECT_FALSE(u->state().tried_again);
}

// Failures that may pass are counted per version in the file, across restarts, and
// forgotten once the version has started; a skip stays.
TEST(SkippedVersionsFile, FailuresThatMayPassSkipOnlyAtTheThirdAndAreForgottenOnceItStarts) {
    qx::testing::TempDir data;
    const auto file = data.path() / kSkippedVersionsFile;
    const SkippedVersion timed_out{"0.2.0", "it did not finish within 10000 ms"};
    for (int i = 1; i < kTriesBeforeSkip; ++i) {
        EXPECT_EQ(SkippedVersions(file).note_failure(timed_out, true), false);
        EXPECT_FALSE(SkippedVersions(file).find("0.2.0"));
    }
    // Counted for that version only.
    EXPECT_EQ(SkippedVersions(file).note_failure({"0.3.0", "killed"}, true), false);
    EXPECT_EQ(SkippedVersions(file).note_failure(timed_out, true), true);
    EXPECT_EQ(SkippedVersions(file).find("0.2.0"), timed_out);
    EXPECT_FALSE(SkippedVersions(file).find("0.3.0"));

    // It started: its count goes, and the next failure that may pass is the first again.
    ASSERT_TRUE(SkippedVersions(file).forget_tries("0.3.0").has_value());
    EXPECT_EQ(SkippedVersions(file).note_failure({"0.3.0", "killed"}, true), false);
    EXPECT_EQ(SkippedVersions(file).note_failure({"0.3.0", "killed"}, true), false);
    EXPECT_FALSE(SkippedVersions(file).find("0.3.0"));
    // Forgetting does not undo a skip.
    ASSERT_TRUE(SkippedVersions(file).forget_tries("0.2.0").has_value());
    EXPECT_EQ(SkippedVersions(file).find("0.2.0"), timed_out);
    // One that would come again skips at once.
    EXPECT_EQ(SkippedVersions(file).note_failure({"0.4.0", "status 1"}, false), true);
    EXPECT_EQ(SkippedVersions(file).find("0.4.0"), (SkippedVersion{"0.4.0", "status 1"}));
}

TEST_F(UpdaterTest, TheLoopChecksAfterTwentySecondsThenEverySixHours) {
    auto u = make();
    facility->checks.push_back(std::unexpected(FacilityError{FacilityError::Kind::network, "offline"}));
    LogCapture logs;
    u->start_loop(ioc.get_executor());
    rt::run_until_idle(ioc);
    clock.advance(ioc, 19s);
    EXPECT_TRUE(facility->urls.empty());
    clock.advance(ioc, 1s);
    EXPECT_EQ(facility->urls.size(), 1u);
    const auto warned = logs.find("update check failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("code"), "update.network");
    clock.advance(ioc, 21599s);
    EXPECT_EQ(facility->urls.size(), 1u);
    clock.advance(ioc, 1s);
    EXPECT_EQ(facility->urls.size(), 2u);
    EXPECT_EQ(u->state().status, S::UpToDate);
}

TEST_F(UpdaterTest, WithoutAnEndpointUpdatesAreOff) {
    auto u = make(std::nullopt);
    LogCapture logs;
    u->start_loop(ioc.get_executor());
    EXPECT_TRUE(logs.contains(Level::info, "qx_desktop_lib::updater",
                              "updates are off in this build (set QX_UPDATE_ENDPOINT to test)"));
    const auto r = run(u->check_for_update());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (UpdateState{.status = S::Idle, .current_version = "0.1.9", .enabled = false}));
    clock.advance(ioc, 30s);
    EXPECT_TRUE(facility->urls.empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(UpdaterTest, AFailedEmitIsLoggedAndTheStepGoesOn) {
    auto u = make();
    emit_fails = true;
    LogCapture logs;
    const auto r = check(*u);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, S::UpToDate);
    EXPECT_EQ(logs.find("emit update state").size(), 2u);
}

TEST_F(UpdaterTest, CommandsReadTheManagedUpdater) {
    auto u = make();
    CommandDispatcher d(ioc.get_executor());
    install_updater_commands(d);
    d.states().manage(ManagedState::Updater, u);
    auto engine = std::make_shared<test::StoreEngine>(nullptr);
    d.states().manage_engine(engine);
    const auto call = [&](std::string_view name) {
        std::optional<std::pair<bool, std::string>> reply;
        d.invoke(name, nlohmann::json::object(), "main", [&](bool ok, std::string json) { reply.emplace(ok, json); });
        pump_until([&] { return reply.has_value(); });
        rt::run_until_idle(ioc);
        return *reply;
    };
    EXPECT_EQ(call("get_update_state").second,
              R"({"status":"idle","currentVersion":"0.1.9","available":null,"progress":null,"lastCheckedMs":null,)"
              R"("errorCode":null,"enabled":true,"skipped":null,"triedAgain":null})");
    facility->checks.push_back(std::optional(release("0.2.0")));
    facility->downloads.push_back({});
    const auto checked = nlohmann::json::parse(call("check_for_updates").second);
    // The download started by the check may already have ended when the reply is made.
    EXPECT_TRUE(checked.at("status") == "downloading" || checked.at("status") == "ready") << checked.dump();
    EXPECT_EQ(checked.at("available").at("version"), "0.2.0");

    for (auto status : {engine::SessionStatus::Starting, engine::SessionStatus::Live, engine::SessionStatus::Paused,
                        engine::SessionStatus::Stopping}) {
        engine->snap.state.status = status;
        EXPECT_EQ(call("install_update"),
                  std::pair(false, std::string(R"({"code":"update.session_active","message":"end the session before installing the update"})")));
    }
    engine->snap.state.status = engine::SessionStatus::Error;
    EXPECT_EQ(call("install_update"), std::pair(true, std::string("null")));
    EXPECT_EQ(facility->relaunches, 1);
}

// The updater and the start-up each keep a record of skipped versions on the same file:
// what one writes, the other's next write keeps.
TEST(SkippedVersionsFile, TwoRecordsOfOneFileLoseNothing) {
    qx::testing::TempDir data;
    const auto file = data.path() / kSkippedVersionsFile;
    SkippedVersions updater(file), start_up(file);
    constexpr int kEach = 25;
    const auto record_all = [&](SkippedVersions& into, const char* prefix) {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(into.record({prefix + std::to_string(i), "why", i % 2 == 0}).has_value());
        }
    };
    std::thread a([&] { record_all(updater, "1.0."); });
    std::thread b([&] { record_all(start_up, "2.0."); });
    a.join();
    b.join();
    for (int i = 0; i < kEach; ++i) {
        for (const char* prefix : {"1.0.", "2.0."}) {
            const auto version = prefix + std::to_string(i);
            EXPECT_EQ(start_up.find(version), (SkippedVersion{version, "why", i % 2 == 0})) << version;
        }
    }
}

}  // namespace
}  // namespace qx::desktop
