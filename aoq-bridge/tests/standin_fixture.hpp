#pragma once

// The bridge loaded with the stand-in SDK from the frameworks folder beside this test
// executable, with the stand-in's control face reset for every test.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aoq_standin_control.hpp"
#include "qx/aoq/qxaq.h"

namespace qx::aoq::testing {

// The folder of the running executable.
inline std::string exe_dir() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

// The calling thread's last bridge error, "" when none.
inline std::string last_error() {
    char* text = qxaq_last_error_message();
    std::string out = text != nullptr ? text : "";
    qxaq_string_free(text);
    return out;
}

// A parameter record with its texts kept alive.
struct ConnectArgs {
    std::string token = "tok";
    std::string sid = "sid-1";
    std::vector<QXAqRelayEndpoint> relays{{"relay-a.example", 3478, 443, 0}, {"relay-b.example", -1, 8443, 2}};
    QXAqConnectParams params{};
    ConnectArgs() {
        params.token = token.c_str();
        params.sid = sid.c_str();
        params.cert_fingerprint = "fp";
        params.workspace_id_hash = "ws";
        params.relays = relays.data();
        params.relay_count = static_cast<std::uint32_t>(relays.size());
        params.playback_sample_rate = 24000;
        params.work_dir = "/tmp";
    }
};

class StandinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dir = exe_dir() + "/Frameworks";
        ASSERT_EQ(qxaq_load(dir.c_str()), 0) << last_error();
        void* handle = ::dlopen((dir + "/AoqClientSdk.framework/AoqClientSdk").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        auto* get = reinterpret_cast<aoq_standin::Control* (*)()>(::dlsym(handle, "aoq_standin_control"));
        ASSERT_NE(get, nullptr);
        control_ = get();
    }

    void SetUp() override { control_->reset(); }
    void TearDown() override { control_->reset(); }

    // The names of the calls so far, in order.
    [[nodiscard]] std::vector<std::string> call_names() const {
        std::vector<std::string> names;
        for (const auto& c : sdk().calls()) names.push_back(c.method);
        return names;
    }

    static aoq_standin::Control& sdk() { return *control_; }

    static inline aoq_standin::Control* control_ = nullptr;
};

}  // namespace qx::aoq::testing
