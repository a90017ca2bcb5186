#pragma once

// A simulated world on virtual time, bound as the kit's platform for one test.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qx/testing/log_capture.hpp"
#include "qxak/platform.hpp"
#include "qxak/qxak.h"
#include "simplat/world.hpp"

namespace qxak::testing {

class KitTest : public ::testing::Test {
protected:
    simplat::World world;
    qxak::PlatformBinding binding{world};
};

// The calling thread's last-error text through the interface (freed again); none for NULL.
inline std::optional<std::string> last_error_text() {
    char* text = qxak_last_error_message();
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string copy(text);
    qxak_string_free(text);
    return copy;
}

// The failures the kit objects logged from their queues, as (queue, work, error).
inline std::vector<std::tuple<std::string, std::string, std::string>> queue_failures(const qx::testing::LogCapture& logs) {
    std::vector<std::tuple<std::string, std::string, std::string>> found;
    for (const auto& line : logs.find("queue work failed")) {
        const auto text = [&](std::string_view name) { return line.field(name) ? *line.field(name) : std::string(); };
        found.emplace_back(text("queue"), text("work"), text("error"));
    }
    return found;
}

}  // namespace qxak::testing
