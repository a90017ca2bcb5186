/*
 * Runs the built plug-in bundle inside the simulated audio world, where its two devices serve as
 * the loopback pair between a playing and a recording application. Time passes only through
 * world.advance, so the order of starting, advancing and stopping decides what gets recorded. A
 * second test checks that loading fails when an expected device is missing.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sim_fixture.hpp"
#include "vmsim/plugin_loopback.hpp"

namespace vmic_test {
namespace {

using namespace std::chrono_literals;

// The simulated world's loopback pair carried by the real plug-in: an application plays
// into the feed, and a meeting application recording the microphone hears it.
TEST(SimLoopbackTest, WhatTheAppPlaysIntoTheFeedIsWhatAMeetingAppRecords) {
  simplat::World world;
  auto loopback = vmsim::PluginLoopback::Load(QX_VMIC_BUNDLE_DIR);
  ASSERT_TRUE(loopback.has_value()) << loopback.error();
  const simplat::LoopbackPair pair = world.add_loopback_pair({.backend = *loopback});

  const std::int32_t zoom = world.launch({.bundle_id = "us.zoom.xos", .app = true});
  // Recording starts before anything is played, so the beginning of the ramp is not missed.
  world.start_recording(zoom, pair.mic);
  world.advance(30ms);
  simplat::testing::RampPlayer ramp;
  simplat::IoProcId proc{};
  ASSERT_EQ(world.create_io_proc(pair.feed, &simplat::testing::RampPlayer::proc, &ramp, &proc), simplat::Status::kOk);
  ASSERT_EQ(world.start_io(pair.feed, proc), simplat::Status::kOk);
  world.advance(400ms);
  // Removes the callback while ramp, which it points to, is still alive. Recording then runs on
  // for 100 ms so that the last samples played can still arrive.
  ASSERT_EQ(world.destroy_io_proc(pair.feed, proc), simplat::Status::kOk);
  world.advance(100ms);
  world.stop_recording(zoom);

  EXPECT_EQ((*loopback)->first_failure(), hal::kOk);
  simplat::testing::expect_ramp(world.recorded(zoom).samples, ramp.last);
}

TEST(SimLoopbackTest, ABundleWithoutTheDevicesIsRefused) {
  simplat::World world;
  auto loopback = vmsim::PluginLoopback::Load(QX_VMIC_BUNDLE_DIR, {.feed_uid = "no.such.feed"});
  ASSERT_FALSE(loopback.has_value());
  // The error must name the UID that was not found, so that a wrong configuration can be
  // recognised from the message.
  EXPECT_NE(loopback.error().find("no.such.feed"), std::string::npos);
}

}  // namespace
}  // namespace vmic_test
