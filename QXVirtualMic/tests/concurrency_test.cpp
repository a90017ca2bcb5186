// The feed's output cycles and the microphone's input cycles on two threads at once,
// as the server runs them. Run under ThreadSanitizer (QX_SANITIZE=thread) this also
// shows the ring has no data race.

#include <atomic>
#include <thread>

#include "vmic_fixture.hpp"

namespace vmic_test {
namespace {

using ConcurrencyTest = VirtualMicTest;

TEST_F(ConcurrencyTest, EverySampleReadIsTheWrittenOneOrSilence) {
  StartDriver();
  constexpr std::uint32_t kFrames = 512;
  constexpr int kWriteCycles = 6000;
  std::atomic<std::int64_t> written_to{0};  // the writer's position, a hint for the reader
  std::atomic<bool> done{false};

  std::jthread writer([&] {
    std::int64_t t = 0;
    for (int cycle = 0; cycle < kWriteCycles; ++cycle) {
      // Now and then skip ahead, leaving a gap the writer has to silence.
      if (cycle % 97 == 0) {
        t += 3000;
      }
      auto samples = Tone(t, kFrames);
      EXPECT_EQ(host_->WriteMixCycle(feed_, feed_stream_, static_cast<double>(t), samples), hal::kOk);
      t += kFrames;
      written_to.store(t, std::memory_order_relaxed);
    }
    done.store(true, std::memory_order_release);
  });

  // Read at distances from the writer that cover fresh frames, frames about to be
  // lapped, frames already lapped and frames not yet written.
  constexpr std::int64_t kBehind[] = {kFrames, 2000, 16384, 32000, 32768, 33000, 40000, -256};
  std::int64_t mismatches = 0;
  std::int64_t heard = 0;
  std::vector<float> buffer(kFrames);
  for (std::size_t i = 0; !done.load(std::memory_order_acquire) || i < std::size(kBehind); ++i) {
    const std::int64_t start = written_to.load(std::memory_order_relaxed) - kBehind[i % std::size(kBehind)];
    ASSERT_EQ(host_->ReadInputCycle(mic_, mic_stream_, static_cast<double>(start), buffer), hal::kOk);
    for (std::uint32_t k = 0; k < kFrames; ++k) {
      if (buffer[k] == 0.0f) {
        continue;
      }
      ++heard;
      if (buffer[k] != ToneAt(start + k)) {
        ++mismatches;
      }
    }
  }
  writer.join();

  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(heard, 0);
}

// A feed write for a time more than one lap before the write end (a late cycle) stores
// into the slots of frames the reader may be copying right then, for times a lap or more
// later; the reader must see that and return silence rather than another time's samples.
TEST_F(ConcurrencyTest, AWriteMoreThanALapBackNeverGivesAReadAnotherTimesSamples) {
  StartDriver();
  constexpr std::uint32_t kFrames = 512;
  constexpr std::int64_t kLap = 32768;
  constexpr int kWriteCycles = 10000;
  std::atomic<std::int64_t> written_to{0};
  std::atomic<bool> done{false};

  std::jthread writer([&] {
    std::int64_t t = 0;
    for (int cycle = 0; cycle < kWriteCycles; ++cycle) {
      // Every other cycle, a late block two laps back into the slots just behind the end.
      const bool late = cycle % 2 == 1;
      const std::int64_t at = late ? t - 2 * kLap - kFrames * (1 + cycle / 2 % 4) : t;
      auto samples = Tone(at, kFrames);
      EXPECT_EQ(host_->WriteMixCycle(feed_, feed_stream_, static_cast<double>(at), samples), hal::kOk);
      if (!late) {
        t += kFrames;
        written_to.store(t, std::memory_order_relaxed);
      }
    }
    done.store(true, std::memory_order_release);
  });

  std::int64_t mismatches = 0;
  std::vector<float> buffer(kFrames * 4);
  for (std::size_t i = 0; !done.load(std::memory_order_acquire); ++i) {
    const std::int64_t start = written_to.load(std::memory_order_relaxed) - static_cast<std::int64_t>(buffer.size());
    ASSERT_EQ(host_->ReadInputCycle(mic_, mic_stream_, static_cast<double>(start), buffer), hal::kOk);
    for (std::size_t k = 0; k < buffer.size(); ++k) {
      if (buffer[k] != 0.0f && buffer[k] != ToneAt(start + static_cast<std::int64_t>(k))) {
        ++mismatches;
      }
    }
  }
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vmic_test
