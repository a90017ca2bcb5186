#pragma once

// The fixture of the meter tests: a meter over an account service signed in with a
// stored token, whose client talks to a fake product server on 127.0.0.1; every wait
// of the meter and every request deadline runs on a virtual clock that the test moves.
// The request deadline is an odd 97 s so that a test can tell the meter's own waits
// from a request in flight.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/account/account.hpp"
#include "qx/json.hpp"
#include "qx/meter/meter.hpp"
#include "qx/meter/meter_api.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/recording_window_events.hpp"

namespace qx::meter::testing {

using namespace std::chrono_literals;
using qx::testing::HttpReply;
using Json = nlohmann::json;
using engine::UsageMode;

inline constexpr std::chrono::seconds kRequestLimit{97};
inline constexpr std::string_view kMe = R"({"id":"u-1","name":"Ada"})";

inline std::string sessions() { return std::string(kSessionsPath); }
inline std::string of_session(const std::string& id, std::string_view suffix) {
    return sessions() + "/" + id + std::string(suffix);
}
// An open reply naming session `id`, with this heartbeatSec (none: absent).
inline HttpReply opened(const std::string& id, std::optional<int> heartbeat_sec = 10) {
    Json session{{"id", id}};
    if (heartbeat_sec) session["heartbeatSec"] = *heartbeat_sec;
    return HttpReply::json(200, json::dump(Json{{"session", session}}));
}
// A refusal with the error envelope.
inline HttpReply refusal(std::uint16_t status, std::string_view code) {
    return HttpReply::json(status, R"({"error":{"code":")" + std::string(code) + R"("}})");
}

class MeterTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    MeterTest() {
        auto client = net::HttpClient::build({.timeout = kRequestLimit, .clock = &clock});
        if (!client) throw std::runtime_error(client.error().message);
        account.emplace(account::AccountOptions{.site = server.url(""),
                                                .client = std::move(*client),
                                                .events = windows,
                                                .executor = ioc.get_executor(),
                                                .clock = &clock});
        account->set_token(Secret("tok"));
        server.route("GET", "/api/v1/me", HttpReply::json(200, std::string(kMe)));
        server.route("POST", of_session("ms-1", "/heartbeat"), HttpReply::json(200, "{}"));
        server.route("POST", of_session("ms-1", "/end"), HttpReply::json(200, "{}"));
        meter = meter_for_account(*account);
    }
    ~MeterTest() override {
        meter.reset();
        pump_for(5ms);
    }

    // A meter of its own over an account signed in with "tok" whose server is `peer`.
    std::shared_ptr<Meter> meter_over(const qx::testing::FakeHttpServer& peer) {
        auto client = net::HttpClient::build({.timeout = kRequestLimit, .clock = &clock});
        if (!client) throw std::runtime_error(client.error().message);
        account::Account other({.site = peer.url(""), .client = std::move(*client), .events = windows,
                                .executor = ioc.get_executor(), .clock = &clock});
        other.set_token(Secret("tok"));
        return meter_for_account(other);
    }

    // Opens a session for meeting `ref` ("m-1" unless named) of the app "zoom", German
    // meeting to English.
    std::expected<void, AppError> open(UsageMode usage = UsageMode::Listening, std::string ref = "m-1") {
        auto [tx, rx] = rt::Mpsc<AppError>::unbounded();
        notices.emplace(std::move(rx));
        return run(meter->open(std::move(ref), "zoom", LanguagePair{Language::En, Language::De}, usage, std::move(tx)));
    }
    void set_desired(UsageMode usage) { ASSERT_TRUE(run(meter->set_desired(usage))); }
    // Closes the session of meeting `ref` ("m-1" unless named).
    void close(std::string ref = "m-1") { (void)run(closed(meter, std::move(ref))); }
    // A close as an operation with a result (the pump runs only those).
    static boost::asio::awaitable<bool> closed(std::shared_ptr<Meter> m, std::string ref = "m-1") {
        co_await m->close(std::move(ref));
        co_return true;
    }

    // The meter's requests (the profile refreshes left out), as their paths.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.path != "/api/v1/me") out.push_back(r.path);
        }
        return out;
    }
    // The body of the meter's i-th request.
    Json body(std::size_t i) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) {
            if (r.path == "/api/v1/me") continue;
            if (n++ == i) return json::parse(r.body).value_or(Json());
        }
        ADD_FAILURE() << "no request " << i;
        return Json();
    }
    // The bodies of the requests to `path`.
    std::vector<Json> bodies(const std::string& path) const {
        std::vector<Json> out;
        for (const auto& r : server.requests()) {
            if (r.path == path) out.push_back(json::parse(r.body).value_or(Json()));
        }
        return out;
    }
    std::size_t refreshes() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/v1/me" ? 1 : 0;
        return n;
    }
    bool wait_calls(std::size_t n) {
        return pump_until([&] { return calls().size() >= n; });
    }

    // Pumps until the one thing waiting is a timer `d` from now (no request in flight),
    // then moves the clock there.
    void expect_wait(rt::Duration d) {
        const bool settled = pump_until([&] {
            rt::Instant next;
            return clock.pending_timers() == 1 && clock.next_deadline(next) && next == clock.now() + d;
        });
        ASSERT_TRUE(settled) << "expected a wait of " << std::chrono::duration<double>(d).count() << " s, have "
                             << clock.pending_timers() << " timers";
        clock.advance(ioc, d);
    }
    // The stop notices received so far.
    std::vector<AppError> received() {
        std::vector<AppError> out;
        while (auto n = notices->try_recv()) out.push_back(std::move(*n));
        return out;
    }

    rt::VirtualClock clock;
    qx::testing::FakeHttpServer server;
    qx::testing::LogCapture logs;
    std::shared_ptr<qx::testing::RecordingWindowEvents> windows =
        std::make_shared<qx::testing::RecordingWindowEvents>();
    std::optional<account::Account> account;
    std::shared_ptr<Meter> meter;
    std::optional<rt::MpscReceiver<AppError>> notices;
};

}  // namespace qx::meter::testing
