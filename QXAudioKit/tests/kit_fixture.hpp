#pragma once

// A simulated world on virtual time, bound as the kit's platform for one test.

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace qxak::testing
