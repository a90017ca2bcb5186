#pragma once

// A final segment of a live meeting as the store's benchmarks write it: the n-th line,
// 3 s after the one before.

#include <cstdint>
#include <string>

#include "qx/model/segment.hpp"

namespace qx::store::bench {

inline qx::Segment live_segment(std::uint64_t n) {
    qx::Segment s;
    s.id = "them-" + std::to_string(n);
    s.stream = qx::Channel::Them;
    s.speaker = qx::Speaker{"v1", std::nullopt};
    s.source_lang = qx::Language::En;
    s.target_lang = qx::Language::Zh;
    s.source_text = "So the plan for the next quarter is to ship the new onboarding flow first.";
    s.target_text = "所以下个季度的计划是先上线新的引导流程。";
    s.stability = qx::Stability::Final;
    s.start_ms = n * 3000;
    s.end_ms = n * 3000 + 2500;
    s.glossary_hits = {qx::GlossaryHit{"term-1", 4, 8}};
    return s;
}

}  // namespace qx::store::bench
