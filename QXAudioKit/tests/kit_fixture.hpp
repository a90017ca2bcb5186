#pragma once

// A simulated world on virtual time, bound as the kit's platform for one test.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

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

// Whether the kit logged exactly one failure from its queues: `work` on `queue`, with the
// text `error` (by default that of a platform call the test made raise).
inline ::testing::AssertionResult logged_one_raised_failure(const qx::testing::LogCapture& logs,
                                                           std::string_view queue, std::string_view work,
                                                           std::string_view error = "injected platform exception") {
    const auto lines = logs.find("queue work failed");
    std::string seen;
    for (const auto& line : lines) {
        for (const char* name : {"queue", "work", "error"}) {
            seen += std::string(" ") + name + "=" + (line.field(name) ? *line.field(name) : std::string("-"));
        }
        seen += ";";
    }
    const auto is = [&](std::string_view name, std::string_view value) {
        return lines.size() == 1 && lines[0].field(name) != nullptr && *lines[0].field(name) == value;
    };
    if (is("queue", queue) && is("work", work) && is("error", error)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "logged:" << (seen.empty() ? " nothing" : seen);
}

}  // namespace qxak::testing
