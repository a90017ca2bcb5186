/*
 * Carries messages from the audio stream to the speaker labeller over an unbounded queue, with a
 * shared sample budget bounding the audio in it. Sending reserves room for a block and receiving
 * frees it, while sample buffers travel back through a shared pool for reuse. Audio that finds no
 * room is counted, and the count goes out ahead of the next message accepted, so the labeller's
 * clock stays in step.
 */
#include "qx/speaker/speaker_input.hpp"

#include "qx/log.hpp"

namespace qx::speaker {

namespace {
constexpr std::string_view kTarget = "qx_engine::speakers";
}

// Testing n against the limit first keeps limit_ - n from wrapping. With a limit of 100 and 60
// queued, 40 fits exactly and 41 is refused. A failed exchange reloads queued, so the check runs
// again on the fresh count.
bool AudioBudget::try_take(std::size_t n) {
    std::size_t queued = queued_.load(std::memory_order_acquire);
    do {
        if (n > limit_ || queued > limit_ - n) return false;
    } while (!queued_.compare_exchange_weak(queued, queued + n, std::memory_order_acq_rel));
    return true;
}

void SpeakerLink::report_skipped() {
    if (skipped == 0) return;
    (void)sender.try_send(SpeakerInput::Skipped{std::exchange(skipped, 0), std::exchange(skipped_unsent, 0)});
}

void SpeakerLink::send(SpeakerInput message) {
    if (auto* block = std::get_if<SpeakerInput::Samples>(&message.value)) {
        const std::size_t n = block->samples.size();
        const auto drop = [&] {
            skipped += n;
            if (!block->provider_got) skipped_unsent += n;
            buffers->give_back(std::move(block->samples));
        };
        // Once over budget, drop until the labeller has caught up half of it, so that a
        // labeller hovering at the limit does not get audio in shreds.
        if (dropping && budget->queued() > budget->limit() / 2) {
            drop();
            return;
        }
        if (!budget->try_take(n)) {
            if (!dropping) {
                log::warn(kTarget, "speaker labels behind, dropping audio",
                          {{"queued_samples", budget->queued()}, {"limit_samples", budget->limit()}});
            }
            dropping = true;
            drop();
            return;
        }
        dropping = false;
        report_skipped();
        // A failed send hands the message back inside the error, so its reservation and buffer can
        // both be returned.
        if (auto sent = sender.try_send(std::move(message)); !sent) {
            budget->give_back(n);
            if (auto* back = std::get_if<SpeakerInput::Samples>(&sent.error().value.value)) {
                buffers->give_back(std::move(back->samples));
            }
        }
        return;
    }
    // Resets and boundaries use no budget and pass even while audio is being dropped. The skipped
    // count must precede them, since the labeller places them by the samples counted so far.
    report_skipped();
    (void)sender.try_send(std::move(message));
}

void SpeakerLink::send_samples(std::span<const float> block, bool provider_got) {
    std::vector<float> buffer = buffers->take();
    buffer.assign(block.begin(), block.end());
    send(SpeakerInput::Samples{std::move(buffer), provider_got});
}

std::optional<SpeakerInput> SpeakerQueue::next() {
    auto message = receiver.blocking_recv();
    if (message && budget) {
        // Room is freed on receipt, before labelling, so the block in work no longer counts as
        // queued.
        if (auto* block = std::get_if<SpeakerInput::Samples>(&message->value)) budget->give_back(block->samples.size());
    }
    return message;
}

void SpeakerQueue::recycle(SpeakerInput& message) {
    if (!buffers) return;
    if (auto* block = std::get_if<SpeakerInput::Samples>(&message.value)) buffers->give_back(std::move(block->samples));
}

std::pair<SpeakerLink, SpeakerQueue> speaker_channel(std::size_t max_audio_samples) {
    auto [tx, rx] = rt::Mpsc<SpeakerInput>::unbounded();
    auto budget = std::make_shared<AudioBudget>(max_audio_samples);
    auto buffers = std::make_shared<rt::BufferPool<float>>();
    return {SpeakerLink{.sender = std::move(tx), .budget = budget, .buffers = buffers},
            SpeakerQueue{.receiver = std::move(rx), .budget = budget, .buffers = buffers}};
}

}  // namespace qx::speaker
