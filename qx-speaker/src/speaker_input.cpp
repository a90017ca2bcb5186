#include "qx/speaker/speaker_input.hpp"

#include "qx/log.hpp"

namespace qx::speaker {

namespace {
constexpr std::string_view kTarget = "qx_engine::speakers";
}

bool AudioBudget::try_take(std::size_t n) {
    std::size_t queued = queued_.load(std::memory_order_acquire);
    do {
        if (n > limit_ || queued > limit_ - n) return false;
    } while (!queued_.compare_exchange_weak(queued, queued + n, std::memory_order_acq_rel));
    return true;
}

void SpeakerLink::send(SpeakerInput message) {
    if (auto* block = std::get_if<SpeakerInput::Samples>(&message.value)) {
        const std::size_t n = block->samples.size();
        // Once over budget, drop until the labeller has caught up half of it, so that a
        // labeller hovering at the limit does not get audio in shreds.
        if (dropping && budget->queued() > budget->limit() / 2) {
            skipped += n;
            return;
        }
        if (!budget->try_take(n)) {
            if (!dropping) {
                log::warn(kTarget, "speaker labels behind, dropping audio",
                          {{"queued_samples", budget->queued()}, {"limit_samples", budget->limit()}});
            }
            dropping = true;
            skipped += n;
            return;
        }
        dropping = false;
        if (skipped > 0) {
            (void)sender.try_send(SpeakerInput::Skipped{std::exchange(skipped, 0)});
        }
        if (!sender.try_send(std::move(message))) budget->give_back(n);
        return;
    }
    if (skipped > 0) (void)sender.try_send(SpeakerInput::Skipped{std::exchange(skipped, 0)});
    (void)sender.try_send(std::move(message));
}

std::optional<SpeakerInput> SpeakerQueue::next() {
    auto message = receiver.blocking_recv();
    if (message && budget) {
        if (auto* block = std::get_if<SpeakerInput::Samples>(&message->value)) budget->give_back(block->samples.size());
    }
    return message;
}

std::pair<SpeakerLink, SpeakerQueue> speaker_channel(std::size_t max_audio_samples) {
    auto [tx, rx] = rt::Mpsc<SpeakerInput>::unbounded();
    auto budget = std::make_shared<AudioBudget>(max_audio_samples);
    return {SpeakerLink{.sender = std::move(tx), .budget = budget},
            SpeakerQueue{.receiver = std::move(rx), .budget = budget}};
}

}  // namespace qx::speaker
