#pragma once

// Online speaker clustering of voiced segments by their unit embeddings.
//
// Every new segment gets a speaker at once: the most similar centroid (cosine), or a
// fresh speaker when the segment is long (>= 1 s) and nothing is similar enough. After
// each long segment (or every second short one that matched nobody) the most recent
// 300 segments are re-clustered with average-linkage agglomerative clustering, and the
// new groups are mapped back onto the old speaker numbers so that the numbers shown do
// not jump. Speaker ids are never reused.
//
//     SpeakerClusterer c;
//     std::uint32_t who = c.add(embedding, start, end);   // positions at 16000 Hz

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qx::speaker {

// One embedded segment as the clusterer keeps it.
struct ClusterRecord {
    std::vector<float> embedding;  // unit length
    std::uint64_t start = 0;       // positions on the 16000 Hz clock
    std::uint64_t end = 0;
    float weight = 0.0F;           // duration in seconds, at most 4
    std::uint32_t speaker = 0;
    bool long_segment = false;     // duration >= 1 s
};

// dot(a, b) / (|a| |b|); -1 when either length is at most the float epsilon.
[[nodiscard]] float cosine_similarity(std::span<const float> a, std::span<const float> b);

class SpeakerClusterer {
public:
    static constexpr float kSimilarityThreshold = 0.45F;
    static constexpr float kMinLongSecs = 1.0F;
    static constexpr float kMaxWeightSecs = 4.0F;
    static constexpr float kShortGroupSecs = 1.6F;
    static constexpr std::size_t kWindow = 300;
    static constexpr std::uint64_t kReclusterEvery = 1;

    // Assigns a speaker to the segment [start, end) with this unit embedding, records
    // it and re-clusters when due. Answers the speaker given at once (a re-clustering
    // may rename it; `history` holds the current one).
    std::uint32_t add(std::vector<float> embedding, std::uint64_t start, std::uint64_t end);

    // Every embedded segment in arrival (time) order, with its current speaker.
    [[nodiscard]] const std::vector<ClusterRecord>& history() const { return history_; }
    // Speaker id to centroid (weighted sum of its segments' embeddings).
    [[nodiscard]] const std::map<std::uint32_t, std::vector<float>>& clusters() const { return clusters_; }

private:
    void recluster();
    void add_to_centroid(std::uint32_t speaker, const ClusterRecord& record);

    std::map<std::uint32_t, std::vector<float>> clusters_;
    std::vector<ClusterRecord> history_;
    std::uint32_t next_id_ = 0;
    std::uint64_t long_count_ = 0;
    std::uint64_t short_count_ = 0;
};

}  // namespace qx::speaker
