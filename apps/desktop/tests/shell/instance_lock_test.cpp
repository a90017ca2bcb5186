#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "qx/desktop/shell/instance_lock.hpp"
#include "qx/testing/temp_dir.hpp"

namespace qx::desktop {
namespace {

// The lock is one holder's at a time (a second open of the file, even in the same
// process, is refused and told who holds it), and free again once the holder lets go.
TEST(InstanceLock, OneHolderAtATimeUntilItLetsGo) {
    testing::TempDir dir;
    const auto folder = dir.path() / "data" / "io.orvandelle.desktop";  // made when missing
    auto taken = InstanceLock::take(folder);
    ASSERT_TRUE(taken.has_value()) << taken.error().error;
    std::optional<InstanceLock> first(std::move(*taken));

    auto second = InstanceLock::take(folder);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().holder, ::getpid());

    first.reset();  // the holder lets go
    EXPECT_TRUE(InstanceLock::take(folder).has_value());
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnErrorNotAHolder) {
    testing::TempDir dir;
    const auto file = dir.path() / "file";
    std::ofstream(file) << "not a folder";
    auto refused = InstanceLock::take(file / "data");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().held);
    EXPECT_FALSE(refused.error().error.empty());
}

}  // namespace
}  // namespace qx::desktop
