#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace simplat {
namespace {

using testing::global;
using testing::read;

TEST(Properties, Smoke) {
    World world;
    const ObjectId dev = world.add_device({.uid = "spk", .name = "Speakers", .output_channels = 2});
    EXPECT_EQ(testing::read_string(world, dev, global(prop::kName)), "Speakers");
    EXPECT_EQ(read<double>(world, dev, global(prop::kNominalRate)), 48000.0);
}

}  // namespace
}  // namespace simplat
