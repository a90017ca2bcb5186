#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "aoq_client_sdk.h"
#include "delegate.hpp"
#include "pcm_ring.hpp"

namespace qx::aoq::detail {

inline constexpr std::uint32_t kFrameSlots = 500;     // 10 s of frames before a slot is reused
inline constexpr std::uint32_t kFrameBytes = 640;     // one 20 ms frame of 16-bit samples
inline constexpr const char* kStreamId = "orvandelle";

}  // namespace qx::aoq::detail

// One open bridge session: one SDK engine with one upstream audio track and a data
// channel. Owned by the caller from a successful connect until qxaq_session_destroy.
struct QXAqSession {
    const AoqClientEngineClass* engine_class = nullptr;
    AoqEngine* engine = nullptr;
    qx::aoq::detail::Delegate* delegate = nullptr;  // one reference held

    // Owned by the pacer thread once it runs.
    std::uint32_t push_sequence = 0;
    std::array<std::array<std::int16_t, qx::aoq::detail::kFrameBytes / 2>, qx::aoq::detail::kFrameSlots> slots{};
    std::uint32_t next_slot = 0;  // modulo kFrameSlots

    std::mutex ring_lock;             // held only for copies, never across an SDK call
    qx::aoq::detail::PcmRing ring;    // guarded by ring_lock

    std::atomic<bool> running{false};  // the pacer goes on while set
    bool pacer_started = false;        // touched by the owner's thread only
    std::thread pacer;
};
