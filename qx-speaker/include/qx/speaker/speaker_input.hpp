#pragma once

// The speaker labeller's queue: the messages the "them" stream sends it, the stream's
// sending end (`SpeakerLink`) and the labeller's receiving end (`SpeakerQueue`).
//
// The queue itself is unbounded, so boundaries and resets are never refused; the audio
// it holds is bounded apart from it by an `AudioBudget`. When the labeller falls that
// far behind real time, the link drops audio blocks instead of queueing them and tells
// the labeller how much it missed (`Skipped`), so its clock still counts every sample
// of the meeting audio.
//
// Two clocks. The labeller hears every block the stream took, also those the provider's
// audio queue refused; the provider's boundary times count only what the provider got.
// Each block therefore says whether the provider got it (`provider_got`, and the
// `unsent` part of a `Skipped`), and the labeller maps a boundary time onto its own clock
// past the stretches the provider never heard, so that times and audio line up again
// after a stall.
//
// The blocks' buffers go round: the link fills one the labeller gave back (`send_samples`)
// and the labeller hands each back once it has handled it (`SpeakerQueue::recycle`), so
// that a steady stream of blocks takes no new memory.
//
//     auto [link, queue] = speaker_channel();
//     link.send_samples(block, provider_got);        // never waits; dropped after the end

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qx/rt/buffer_pool.hpp"
#include "qx/rt/mpsc.hpp"
#include "qx/tagged_variant.hpp"

namespace qx::speaker {

// The kinds of SpeakerInput, one struct each.
struct SpeakerInputKinds {
    // The speech boundary of one item as the provider reported it, with the item id as
    // the stream rewrote it. Times are ms from the start of the current provider session.
    struct Boundary {
        std::optional<std::uint64_t> end_ms;
        std::string item_id;
        std::uint64_t start_ms = 0;
        friend bool operator==(const Boundary&, const Boundary&) = default;
    };
    // A block of meeting audio as the stream took it for the provider (whether or not
    // the provider's queue had room for it), mono at 48000 Hz.
    struct Samples {
        std::vector<float> samples;
        bool provider_got = true;  // false: the provider's queue refused it
        friend bool operator==(const Samples&, const Samples&) = default;
    };
    // A provider session opened: later boundary times count from this point of the audio.
    struct Reset {
        friend bool operator==(const Reset&, const Reset&) = default;
    };
    // This many 48000 Hz samples of meeting audio were dropped here because the labeller
    // was too far behind; they still count on its clock. `unsent` of them the provider
    // never got either.
    struct Skipped {
        std::uint64_t samples = 0;
        std::uint64_t unsent = 0;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
};

// One message to the speaker labeller.
struct SpeakerInput
    : SpeakerInputKinds,
      TaggedVariant<SpeakerInputKinds::Boundary, SpeakerInputKinds::Samples, SpeakerInputKinds::Reset,
                    SpeakerInputKinds::Skipped> {
    using TaggedVariant::TaggedVariant;
};

// How much audio (48000 Hz samples) may wait in the labeller's queue. The link takes
// from it when it queues a block, the labeller gives back when it takes the block out.
class AudioBudget {
public:
    static constexpr std::size_t kDefaultSamples = 60 * 48000;  // 60 s of meeting audio

    explicit AudioBudget(std::size_t limit = kDefaultSamples) : limit_(limit) {}

    // Reserves room for `n` samples; false (nothing reserved) when they do not fit.
    bool try_take(std::size_t n);
    void give_back(std::size_t n) { queued_.fetch_sub(n, std::memory_order_acq_rel); }
    [[nodiscard]] std::size_t queued() const { return queued_.load(std::memory_order_acquire); }
    [[nodiscard]] std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> queued_{0};
};

// The "them" stream's way to the speaker labeller: the sender of its queue, the audio
// budget and the labels-active flag (set while the labeller names the speakers itself,
// so the provider's speaker labels are not passed on). One stream task owns it.
struct SpeakerLink {
    rt::MpscSender<SpeakerInput> sender;
    std::shared_ptr<std::atomic<bool>> labels_active = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<AudioBudget> budget = std::make_shared<AudioBudget>();
    std::shared_ptr<rt::BufferPool<float>> buffers = std::make_shared<rt::BufferPool<float>>();
    std::uint64_t skipped = 0;         // samples dropped and not yet reported to the labeller
    std::uint64_t skipped_unsent = 0;  // of them, samples the provider never got
    bool dropping = false;             // audio is dropped until the queue has drained to half

    // Sends without waiting; a labeller that has ended drops the message. Audio beyond
    // the budget is dropped (with one warning per episode) and reported as `Skipped`
    // ahead of the next message that is queued.
    void send(SpeakerInput message);
    // Sends a copy of `block` in a buffer the labeller gave back (no allocation once
    // the buffers have the room); `provider_got` as in `Samples`.
    void send_samples(std::span<const float> block, bool provider_got);

private:
    void report_skipped();
};

// The labeller's end of the queue.
struct SpeakerQueue {
    rt::MpscReceiver<SpeakerInput> receiver;
    std::shared_ptr<AudioBudget> budget;
    std::shared_ptr<rt::BufferPool<float>> buffers;

    // The next message (blocking the calling plain thread), its audio given back to the
    // budget; nullopt once every sender is gone and the queue is empty.
    std::optional<SpeakerInput> next();
    // Hands a handled message's audio buffer back to the link for reuse.
    void recycle(SpeakerInput& message);
};

// A new labeller queue holding at most `max_audio_samples` of queued audio.
[[nodiscard]] std::pair<SpeakerLink, SpeakerQueue> speaker_channel(
    std::size_t max_audio_samples = AudioBudget::kDefaultSamples);

}  // namespace qx::speaker
