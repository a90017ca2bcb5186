/*
 * Exercises the audio ring through its two ends: the producer pushes frames and learns how many
 * were accepted, and the consumer reads, or peeks and then consumes. Frames carry consecutive
 * numbers, so a lost, repeated or reordered one shows up as a wrong value. All but the last test
 * run on one thread, where the counts can be predicted exactly.
 */
#include "qx/audio/audio_ring.hpp"

#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qx::audio::make_audio_ring;

// ramp(5, 3) gives 5, 6, 7.
std::vector<float> ramp(float from, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(AudioRingTest, KeepsTheOldestFramesThatFitAndFillsExactlyToCapacity) {
    auto [tx, rx] = make_audio_ring(8);
    EXPECT_EQ(tx.push(ramp(0, 5)), 5u);
    EXPECT_EQ(tx.push(ramp(5, 5)), 3u);  // frames 8 and 9 do not fit
    EXPECT_EQ(rx.queued(), 8u);
    EXPECT_EQ(tx.free_room(), 0u);
    EXPECT_EQ(tx.push(ramp(100, 1)), 0u);

    // Twice as long as the queue, so the read has to stop at the 8 frames available.
    std::vector<float> out(16, -1.0F);
    EXPECT_EQ(rx.read(out), 8u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), ramp(0, 8));
    EXPECT_EQ(rx.queued(), 0u);
    EXPECT_EQ(rx.read(out), 0u);
}

TEST(AudioRingTest, WrapsBothIndicesThroughTwiceTheCapacity) {
    // Odd sizes against a capacity of 7 cross every slot and index boundary many times.
    auto [tx, rx] = make_audio_ring(7);
    float next_in = 0;
    float next_out = 0;
    // Both lists add up to 35 frames, but their differing order makes the fill level rise and
    // fall.
    const std::size_t writes[] = {3, 7, 5, 1, 6, 2, 7, 4};
    const std::size_t reads[] = {2, 7, 1, 5, 3, 6, 4, 7};
    for (int round = 0; round < 50; ++round) {
        for (std::size_t k = 0; k < std::size(writes); ++k) {
            // Taken before the push, since the number accepted must be the smaller of this room
            // and the request.
            const std::size_t room = tx.free_room();
            const std::size_t n = tx.push(ramp(next_in, writes[k]));
            ASSERT_EQ(n, std::min(room, writes[k]));
            // Advances by accepted frames only, so refused numbers are sent again and the sequence
            // has no gaps.
            next_in += static_cast<float>(n);
            ASSERT_EQ(rx.queued(), static_cast<std::uint64_t>(next_in - next_out));

            std::vector<float> out(reads[k]);
            const std::size_t got = rx.read(out);
            for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out + static_cast<float>(i));
            next_out += static_cast<float>(got);
        }
    }
    // Guards against a run that passes because hardly any frames moved.
    EXPECT_GT(next_out, 500.0F);
}

TEST(AudioRingTest, PeekShowsTheWrappedFramesInTwoPiecesUntilConsumed) {
    auto [tx, rx] = make_audio_ring(4);
    tx.push(ramp(0, 3));
    rx.consume(3);
    tx.push(ramp(3, 4));  // slots 3, 0, 1, 2
    auto [a, b] = rx.peek(4);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(a[0], 3.0F);
    EXPECT_EQ(b[2], 6.0F);
    // Peeking alone must not free the frames.
    EXPECT_EQ(rx.queued(), 4u);
    rx.consume(4);
    EXPECT_EQ(rx.queued(), 0u);
}

TEST(AudioRingTest, ZeroCapacityIsRefused) { EXPECT_THROW((void)make_audio_ring(0), std::invalid_argument); }

TEST(AudioRingTest, StaysAliveUntilItsSecondEndIsReleasedInEitherOrder) {
    for (bool producer_first : {true, false}) {
        auto [tx, rx] = make_audio_ring(16);
        tx.push(ramp(1, 4));
        std::vector<float> out(4);
        // Moving an end into a local of an inner block destroys it at the closing brace, while the
        // other end lives on.
        if (producer_first) {
            { auto gone = std::move(tx); }
            EXPECT_EQ(rx.read(out), 4u);  // the consumer still reads the ring
            EXPECT_EQ(out[3], 4.0F);
        } else {
            { auto gone = std::move(rx); }
            // 4 frames are already queued, so 12 more fill the 16 exactly.
            EXPECT_EQ(tx.push(ramp(5, 12)), 12u);  // the producer still writes into it
            EXPECT_EQ(tx.free_room(), 0u);
        }
    }
}

TEST(AudioRingTest, OneProducerAndOneConsumerThreadSeeEveryFrameInOrder) {
    auto [tx, rx] = make_audio_ring(1024);
    constexpr std::size_t kTotal = 2'000'000;
    std::thread producer([&tx = tx] {
        std::vector<float> block(333);
        std::size_t sent = 0;
        while (sent < kTotal) {
            const std::size_t n = std::min(block.size(), kTotal - sent);
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>((sent + i) % 65536);
            // A full ring may accept only part of the block or nothing; the rest is rebuilt from
            // the new position and tried again.
            sent += tx.push(std::span<const float>(block).first(n));
        }
    });
    std::vector<float> out(500);
    std::size_t seen = 0;
    // Collected in a flag because a fatal assertion would return with the thread still joinable,
    // and destroying it then ends the program.
    bool in_order = true;
    while (seen < kTotal) {
        const std::size_t got = rx.read(out);
        for (std::size_t i = 0; i < got; ++i) {
            in_order = in_order && out[i] == static_cast<float>((seen + i) % 65536);
        }
        seen += got;
    }
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(rx.queued(), 0u);
}

}  // namespace
