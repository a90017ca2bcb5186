#pragma once

// The flow probe of the real-time load benchmark: it notes, in logs sized before the
// session starts, every time stamp the session's audio path reports (capture blocks,
// ticks, hand-overs to the provider, translated speech sent and queued, render
// blocks), and works out afterwards, for a stretch of time and one direction, how late
// the ticks ran and how long audio took through the client.
//
// Uplink: a tick's hand-over against the instant on the device's grid at which the block
// of the oldest frame it took was due (the device's time stamp of that block: a capture
// thread that woke late has already made the audio late), or, where the backend does not
// tell it, the block's capture (the frames a tick takes are numbered by counting what the
// ticks took before, the frames captured by counting the blocks; with nothing dropped at
// the ring they are the same frames). Downlink: the provider's sending of translated speech against the render
// block that played the first frame the stream queued for it (numbered the same way in
// the output ring). Both add the resampler's 3 ms, which lies in the signal rather
// than in the time stamps. The part fixed by design: uplink, the wait from the oldest
// frame's capture to its tick's instant on the grid; downlink, the wait from the
// queuing to the next render block; each with the 3 ms.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qx/flow_probe.hpp"
#include "qx/testing/machine_load.hpp"

namespace qx::engine::bench {

// The converters' filter delay (half the filter, between 48000, 24000 and 16000 Hz).
inline constexpr double kResamplerMs = 3.0;

class FlowTimes final : public FlowProbe {
public:
    struct Stamp {
        std::int64_t t = 0;   // steady ns
        std::uint64_t n = 0;  // frames
        std::int64_t x = 0;   // lateness (ticks) or whether handed (uplink)
    };

    // Room for `seconds` of a session.
    explicit FlowTimes(double seconds) {
        const auto per_s = [&](double rate) { return static_cast<std::size_t>(seconds * rate) + 1024; };
        for (auto* logs : {&captures_, &dues_, &renders_}) {
            for (auto& l : *logs) l.reserve(per_s(100.0));  // 10 ms blocks
        }
        for (auto* logs : {&ticks_, &uplinks_}) {
            for (auto& l : *logs) l.reserve(per_s(50.0));  // 20 ms ticks
        }
        for (auto* logs : {&sent_, &downlinks_}) {
            for (auto& l : *logs) l.reserve(per_s(5.0));
        }
    }

    // The capture sinks' and render sources' names (their counters), "them" first.
    std::array<std::atomic<const void*>, 2> sinks{};
    std::array<std::atomic<const void*>, 2> sources{};

    void captured(const void* sink, std::uint64_t frames, std::int64_t now) noexcept override {
        if (const int c = index_of(sinks, sink); c >= 0) captures_[c].add({now, frames, 0});
    }
    void device_block(const void* sink, std::int64_t due) noexcept override {
        // Told right after the block's `captured`, on the same thread: the two logs keep step.
        if (const int c = index_of(sinks, sink); c >= 0) dues_[c].add({due, 0, 0});
    }
    void device_missed(const void* endpoint, std::uint64_t blocks) noexcept override {
        int c = index_of(sinks, endpoint);
        if (c < 0) c = index_of(sources, endpoint);
        if (c >= 0) missed_[static_cast<std::size_t>(c)].fetch_add(blocks, std::memory_order_relaxed);
    }
    // Device blocks one direction's capture and render missed so far.
    [[nodiscard]] std::uint64_t missed_blocks(int c) const {
        return missed_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
    }
    void rendered(const void* source, std::size_t input, std::uint64_t frames, std::int64_t now) noexcept override {
        // Input 0 is the direction's translated speech (the listen or speak queue).
        if (input != 0) return;
        if (const int c = index_of(sources, source); c >= 0) renders_[c].add({now, frames, 0});
    }
    void tick(std::uint8_t channel, std::int64_t late, std::int64_t now) noexcept override {
        if (channel < 2) ticks_[channel].add({now, 0, late});
    }
    void uplink(std::uint8_t channel, std::uint64_t frames, bool handed, std::int64_t now) noexcept override {
        if (channel < 2) uplinks_[channel].add({now, frames, handed ? 1 : 0});
    }
    void speech_sent(std::uint8_t channel, std::int64_t now) noexcept override {
        if (channel < 2) sent_[channel].add({now, 0, 0});
    }
    void downlink(std::uint8_t channel, std::uint64_t frames, std::int64_t now) noexcept override {
        if (channel < 2) downlinks_[channel].add({now, frames, 0});
    }

    // What one direction's figures were over [from, to).
    struct Figures {
        testing::Spread late_ms;             // tick lateness
        std::size_t ticks_over_period = 0;   // ticks more than one period late
        testing::Spread uplink_ms;           // capture -> provider
        testing::Spread uplink_design_ms;    // of which fixed by design
        testing::Spread downlink_ms;         // provider -> first frame rendered
        testing::Spread downlink_design_ms;  // of which fixed by design
        bool overflowed = false;             // a log ran out of room
    };

    // Only once the session's streams have ended.
    [[nodiscard]] Figures figures(int c, std::int64_t from, std::int64_t to, std::int64_t period_ns) const {
        Figures f;
        const auto in = [&](std::int64_t t) { return t >= from && t < to; };
        const auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };
        const auto ticks = ticks_[c].view();
        const auto ups = uplinks_[c].view();
        const auto caps = captures_[c].view();
        const auto dues = dues_[c].view();
        const auto sent = sent_[c].view();
        const auto downs = downlinks_[c].view();
        const auto renders = renders_[c].view();
        f.overflowed = ticks_[c].overflowed() || uplinks_[c].overflowed() || captures_[c].overflowed() || dues_[c].overflowed() ||
                       sent_[c].overflowed() || downlinks_[c].overflowed() || renders_[c].overflowed();

        std::vector<double> late;
        for (const Stamp& s : ticks) {
            if (!in(s.t)) continue;
            late.push_back(ms(s.x));
            if (s.x > period_ns) ++f.ticks_over_period;
        }
        f.late_ms = testing::spread_of(std::move(late));

        // Frames captured up to and including each block.
        std::vector<std::uint64_t> captured_upto;
        captured_upto.reserve(caps.size());
        std::uint64_t total = 0;
        for (const Stamp& s : caps) captured_upto.push_back(total += s.n);
        std::vector<double> up;
        std::vector<double> up_design;
        std::uint64_t taken = 0;  // frames the ticks took before this one
        std::size_t tick_at = 0;
        for (const Stamp& s : ups) {
            const std::uint64_t oldest = taken;
            taken += s.n;
            if (!in(s.t) || s.x == 0) continue;
            const auto block = std::upper_bound(captured_upto.begin(), captured_upto.end(), oldest);
            if (block == captured_upto.end()) continue;
            const auto at = static_cast<std::size_t>(block - captured_upto.begin());
            const std::int64_t pushed = at < dues.size() ? dues[at].t : caps[at].t;
            // The tick this hand-over belongs to: the last one noted before it.
            while (tick_at + 1 < ticks.size() && ticks[tick_at + 1].t <= s.t) ++tick_at;
            const std::int64_t due = ticks.empty() ? s.t : ticks[tick_at].t - ticks[tick_at].x;
            up.push_back(ms(s.t - pushed) + kResamplerMs);
            up_design.push_back(ms(std::max<std::int64_t>(0, due - pushed)) + kResamplerMs);
        }
        f.uplink_ms = testing::spread_of(std::move(up));
        f.uplink_design_ms = testing::spread_of(std::move(up_design));

        // Frames rendered up to and including each block.
        std::vector<std::uint64_t> rendered_upto;
        rendered_upto.reserve(renders.size());
        total = 0;
        for (const Stamp& s : renders) rendered_upto.push_back(total += s.n);
        std::vector<double> down;
        std::vector<double> down_design;
        std::uint64_t queued = 0;  // frames queued for earlier speech
        for (std::size_t k = 0; k < std::min(sent.size(), downs.size()); ++k) {
            const std::uint64_t first = queued;
            queued += downs[k].n;
            if (downs[k].n == 0 || !in(sent[k].t)) continue;
            const auto block = std::upper_bound(rendered_upto.begin(), rendered_upto.end(), first);
            if (block == rendered_upto.end()) continue;
            const std::int64_t played = renders[static_cast<std::size_t>(block - rendered_upto.begin())].t;
            down.push_back(ms(played - sent[k].t) + kResamplerMs);
            down_design.push_back(ms(std::max<std::int64_t>(0, played - downs[k].t)) + kResamplerMs);
        }
        f.downlink_ms = testing::spread_of(std::move(down));
        f.downlink_design_ms = testing::spread_of(std::move(down_design));
        return f;
    }

private:
    // A log of stamps with its room fixed before the session: adding never allocates.
    class Log {
    public:
        void reserve(std::size_t n) {
            stamps_ = std::make_unique<Stamp[]>(n);
            room_ = n;
        }
        void add(Stamp s) noexcept {
            const std::size_t i = size_.fetch_add(1, std::memory_order_relaxed);
            if (i < room_) stamps_[i] = s;
        }
        [[nodiscard]] std::vector<Stamp> view() const {
            const std::size_t n = std::min(size_.load(std::memory_order_acquire), room_);
            return {stamps_.get(), stamps_.get() + n};
        }
        [[nodiscard]] bool overflowed() const { return size_.load(std::memory_order_relaxed) > room_; }

    private:
        std::unique_ptr<Stamp[]> stamps_;
        std::size_t room_ = 0;
        std::atomic<std::size_t> size_{0};
    };

    static int index_of(const std::array<std::atomic<const void*>, 2>& names, const void* name) noexcept {
        for (int i = 0; i < 2; ++i) {
            if (names[static_cast<std::size_t>(i)].load(std::memory_order_relaxed) == name) return i;
        }
        return -1;
    }

    std::array<Log, 2> captures_;
    std::array<Log, 2> dues_;  // the capture blocks' instants on the device's grid
    std::array<std::atomic<std::uint64_t>, 2> missed_{};
    std::array<Log, 2> renders_;
    std::array<Log, 2> ticks_;
    std::array<Log, 2> uplinks_;
    std::array<Log, 2> sent_;
    std::array<Log, 2> downlinks_;
};

}  // namespace qx::engine::bench
