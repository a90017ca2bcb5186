/*
 * Checks the bounded link that carries audio blocks and control messages from a sender to the
 * speaker labeller. Each test opens a channel, sends through the link and reads the queue, then
 * compares the messages and the sample budget the two ends share. Sending takes budget and reading
 * gives it back, so the order of sends and reads decides which blocks are dropped and where the
 * Skipped message standing for them appears.
 */
#include "qx/speaker/speaker_input.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "qx/testing/log_capture.hpp"

namespace qx::speaker {
namespace {

SpeakerInput samples(std::size_t n) { return SpeakerInput::Samples{std::vector<float>(n, 0.1F)}; }

// Drains without waiting. It reads the receiver directly instead of through `next()`, so it has to
// return each block's budget itself.
std::vector<SpeakerInput> received(SpeakerQueue& queue) {
    std::vector<SpeakerInput> out;
    while (auto m = queue.receiver.try_recv()) {
        // The size has to be read before the message is moved into `out`.
        if (auto* b = std::get_if<SpeakerInput::Samples>(&m->value)) queue.budget->give_back(b->samples.size());
        out.push_back(std::move(*m));
    }
    return out;
}

TEST(SpeakerLink, AudioBeyondTheBudgetIsDroppedAndReportedInOrderNeverBoundariesOrResets) {
    qx::testing::LogCapture logs;
    auto [link, queue] = speaker_channel(1000);
    link.send(samples(600));
    link.send(samples(600));  // does not fit: dropped
    link.send(samples(100));  // would fit, but dropping goes on until half the budget is free
    link.send(SpeakerInput::Boundary{.end_ms = 5, .item_id = "a", .start_ms = 1});
    link.send(SpeakerInput::Reset{});
    EXPECT_EQ(queue.budget->queued(), 600U);

    // The two dropped blocks, 600 + 100 samples, merge into one Skipped{700}, placed ahead of the
    // boundary.
    const std::vector<SpeakerInput> expected = {
        samples(600), SpeakerInput::Skipped{700},
        SpeakerInput::Boundary{.end_ms = 5, .item_id = "a", .start_ms = 1}, SpeakerInput::Reset{}};
    EXPECT_EQ(received(queue), expected);
    EXPECT_EQ(queue.budget->queued(), 0U);

    // Caught up: audio flows again.
    link.send(samples(600));
    EXPECT_EQ(received(queue), std::vector<SpeakerInput>{samples(600)});

    const auto warnings = logs.find("speaker labels behind, dropping audio");
    // Two blocks were dropped in a row, yet only one warning is logged.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, log::Level::warn);
}

TEST(SpeakerLink, SkippedAudioIsReportedBeforeTheNextAcceptedBlock) {
    auto [link, queue] = speaker_channel(1000);
    link.send(samples(900));
    link.send(samples(300));
    // Taking the 900 samples frees the budget, so the next 200 are accepted.
    ASSERT_EQ(queue.next(), std::optional<SpeakerInput>(samples(900)));
    link.send(samples(200));
    EXPECT_EQ(received(queue), (std::vector<SpeakerInput>{SpeakerInput::Skipped{300}, samples(200)}));
}

TEST(SpeakerLink, SkippedAudioSaysHowMuchOfItTheProviderNeverGot) {
    auto [link, queue] = speaker_channel(1000);
    link.send(samples(900));
    link.send(SpeakerInput::Samples{std::vector<float>(300, 0.1F), false});
    link.send(samples(200));
    ASSERT_EQ(queue.next(), std::optional<SpeakerInput>(samples(900)));
    link.send(samples(200));
    // 300 + 200 samples were dropped, and only the 300 were marked as not received by the
    // provider.
    EXPECT_EQ(received(queue), (std::vector<SpeakerInput>{SpeakerInput::Skipped{500, 300}, samples(200)}));
}

// The blocks' buffers go round: once the labeller has given some back, sending a block
// of the same size reuses one.
TEST(SpeakerLink, ReusesTheBuffersTheLabellerGivesBack) {
    auto [link, queue] = speaker_channel();
    const std::vector<float> block(960, 0.25F);
    link.send_samples(block, true);
    auto first = queue.next();
    ASSERT_TRUE(first);
    // The address is noted before recycling, to recognise the same buffer later.
    const float* storage = std::get<SpeakerInput::Samples>(first->value).samples.data();
    queue.recycle(*first);
    link.send_samples(block, false);
    auto second = queue.next();
    ASSERT_TRUE(second);
    const auto& again = std::get<SpeakerInput::Samples>(second->value);
    EXPECT_EQ(again.samples.data(), storage);
    EXPECT_EQ(again.samples, block);
    // The flag follows the second send, not the recycled block, which was sent with true.
    EXPECT_FALSE(again.provider_got);
}

TEST(SpeakerLink, SendingAfterTheLabellerEndedNeitherWaitsNorHoldsBudget) {
    auto [link, queue] = speaker_channel(1000);
    // Kept separately because the queue is about to be moved away and destroyed.
    auto budget = queue.budget;
    { SpeakerQueue gone = std::move(queue); }
    link.send(samples(600));
    link.send(SpeakerInput::Reset{});
    EXPECT_EQ(budget->queued(), 0U);
}

TEST(SpeakerQueue, EndsWhenTheLastSenderIsGone) {
    auto [link, queue] = speaker_channel();
    link.send(samples(10));
    // Replacing the link drops the only sender; the block already queued is still delivered before
    // the end shows.
    link = SpeakerLink{};
    EXPECT_TRUE(queue.next());
    EXPECT_FALSE(queue.next());
    EXPECT_EQ(queue.budget->queued(), 0U);
}

}  // namespace
}  // namespace qx::speaker
