#include "qx/speaker/speaker_clusterer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

namespace qx::speaker {

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr double kSamplesPerSecond = 16000.0;

// A key whose integer order is the IEEE total order of the float (-NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN), so that similarities compare the same way every time.
std::int32_t total_order_key(float v) {
    std::int32_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, sizeof v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}
bool less(float a, float b) { return total_order_key(a) < total_order_key(b); }

float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0.0F;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

void add_scaled(std::vector<float>& into, std::span<const float> v, float scale) {
    if (into.size() < v.size()) into.resize(v.size(), 0.0F);
    for (std::size_t i = 0; i < v.size(); ++i) into[i] += scale * v[i];
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    const float la = std::sqrt(dot(a, a));
    const float lb = std::sqrt(dot(b, b));
    if (!(la > kEpsilon) || !(lb > kEpsilon)) return -1.0F;
    return dot(a, b) / (la * lb);
}

void SpeakerClusterer::add_to_centroid(std::uint32_t speaker, const ClusterRecord& record) {
    add_scaled(clusters_[speaker], record.embedding, record.weight);
}

std::uint32_t SpeakerClusterer::add(std::vector<float> embedding, std::uint64_t start, std::uint64_t end) {
    const double secs = static_cast<double>(end > start ? end - start : 0) / kSamplesPerSecond;
    const bool is_long = secs >= kMinLongSecs;
    const float weight = static_cast<float>(std::min(secs, static_cast<double>(kMaxWeightSecs)));

    // The most similar centroid (the lowest id among equals), or a fresh speaker.
    std::optional<std::pair<std::uint32_t, float>> best;
    for (const auto& [id, centroid] : clusters_) {
        const float sim = cosine_similarity(embedding, centroid);
        if (!best || less(best->second, sim)) best = {id, sim};
    }
    const bool matched = best && !less(best->second, kSimilarityThreshold);
    std::uint32_t speaker = 0;
    if (!best || (is_long && !matched)) {
        speaker = next_id_++;
    } else {
        speaker = best->first;
    }

    // Record the segment and move its speaker's centroid.
    history_.push_back(ClusterRecord{.embedding = std::move(embedding),
                                     .start = start,
                                     .end = end,
                                     .weight = weight,
                                     .speaker = speaker,
                                     .long_segment = is_long});
    add_to_centroid(speaker, history_.back());

    // Long segments, and short ones that matched nobody, make re-clustering due.
    if (is_long) {
        ++long_count_;
    } else if (!matched) {
        if (++short_count_ >= 2) ++long_count_;
    }
    if (long_count_ >= kReclusterEvery) {
        long_count_ = 0;
        short_count_ = 0;
        recluster();
    }
    return speaker;
}

void SpeakerClusterer::recluster() {
    // The window of the most recent records; nothing to do without two long ones.
    const std::size_t n = std::min(kWindow, history_.size());
    const std::size_t first = history_.size() - n;
    auto rec = [&](std::size_t i) -> ClusterRecord& { return history_[first + i]; };
    std::size_t longs = 0;
    for (std::size_t i = 0; i < n; ++i) longs += rec(i).long_segment ? 1 : 0;
    if (longs < 2) return;

    // Distances between unit embeddings.
    std::vector<float> dist(n * n, 0.0F);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            const float d = 1.0F - dot(rec(a).embedding, rec(b).embedding);
            dist[a * n + b] = d;
            dist[b * n + a] = d;
        }
    }

    // Average-linkage merging while the closest pair is within the threshold. A
    // group is named by its first member, so merging b into a (a < b) keeps that true.
    // The closest pair is the first one in row order on equal distances; each row keeps
    // its own closest column (the first on equal distances), so a merge only rescans the
    // rows it touched instead of the whole matrix.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> size(n, 1);
    std::vector<bool> active(n, true);
    std::vector<std::size_t> group_of(n);
    for (std::size_t i = 0; i < n; ++i) group_of[i] = i;
    std::vector<std::size_t> row_col(n, kNone);
    std::vector<float> row_min(n, 0.0F);
    auto rescan = [&](std::size_t a) {
        row_col[a] = kNone;
        for (std::size_t b = a + 1; b < n; ++b) {
            if (active[b] && (row_col[a] == kNone || less(dist[a * n + b], row_min[a]))) {
                row_col[a] = b;
                row_min[a] = dist[a * n + b];
            }
        }
    };
    for (std::size_t a = 0; a < n; ++a) rescan(a);
    const float max_distance = 1.0F - kSimilarityThreshold;
    for (;;) {
        std::size_t a = kNone;
        for (std::size_t r = 0; r < n; ++r) {
            if (active[r] && row_col[r] != kNone && (a == kNone || less(row_min[r], row_min[a]))) a = r;
        }
        if (a == kNone || less(max_distance, row_min[a])) break;
        const std::size_t b = row_col[a];
        const auto sa = static_cast<float>(size[a]);
        const auto sb = static_cast<float>(size[b]);
        for (std::size_t k = 0; k < n; ++k) {
            if (!active[k] || k == a || k == b) continue;
            const float merged = (sb * dist[b * n + k] + sa * dist[a * n + k]) / (sa + sb);
            dist[a * n + k] = merged;
            dist[k * n + a] = merged;
        }
        size[a] += size[b];
        active[b] = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (group_of[i] == b) group_of[i] = a;
        }
        // Row a changed throughout; rows above it changed in column a; rows whose
        // closest column was b lost it.
        rescan(a);
        for (std::size_t k = 0; k < b; ++k) {
            if (!active[k] || k == a) continue;
            if (row_col[k] == a || row_col[k] == b) {
                rescan(k);
            } else if (k < a) {
                const float d = dist[k * n + a];
                if (less(d, row_min[k]) || (!less(row_min[k], d) && a < row_col[k])) {
                    row_col[k] = a;
                    row_min[k] = d;
                }
            }
        }
    }

    // Groups in order of their first member; keep those with a long record or
    // with several short ones adding up to enough speech.
    struct Group {
        std::vector<std::size_t> members;
        bool kept = false;
        std::size_t kept_index = 0;
    };
    std::vector<Group> groups;
    std::vector<std::size_t> index_of(n, 0);  // group leader -> position in `groups`
    for (std::size_t i = 0; i < n; ++i) {
        if (group_of[i] == i) {
            index_of[i] = groups.size();
            groups.emplace_back();
        }
        groups[index_of[group_of[i]]].members.push_back(i);
    }
    std::vector<std::size_t> kept;  // positions in `groups`, in group order
    for (std::size_t g = 0; g < groups.size(); ++g) {
        bool has_long = false;
        std::size_t shorts = 0;
        double short_secs = 0.0;
        for (std::size_t m : groups[g].members) {
            const ClusterRecord& r = rec(m);
            if (r.long_segment) {
                has_long = true;
            } else {
                ++shorts;
                short_secs += static_cast<double>(r.end - r.start) / kSamplesPerSecond;
            }
        }
        if (has_long || (shorts > 1 && short_secs >= static_cast<double>(kShortGroupSecs))) {
            groups[g].kept = true;
            groups[g].kept_index = kept.size();
            kept.push_back(g);
        }
    }

    // New centroids of the kept groups.
    std::vector<std::vector<float>> centroids(kept.size());
    std::vector<std::vector<std::size_t>> members(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        members[k] = groups[kept[k]].members;
        for (std::size_t m : members[k]) add_scaled(centroids[k], rec(m).embedding, rec(m).weight);
    }

    // Members of dropped groups join the most similar kept group (the later one on
    // equal similarity).
    for (const Group& g : groups) {
        if (g.kept) continue;
        for (std::size_t m : g.members) {
            std::size_t target = 0;
            if (kept.size() > 1) {
                float best = 0.0F;
                for (std::size_t k = 0; k < kept.size(); ++k) {
                    const float sim = cosine_similarity(rec(m).embedding, centroids[k]);
                    if (k == 0 || !less(sim, best)) {
                        best = sim;
                        target = k;
                    }
                }
            }
            members[target].push_back(m);
        }
    }

    // Each group takes the old speaker it carries the most weight of, heaviest
    // pairs first, unless another group took that speaker already.
    std::map<std::pair<std::size_t, std::uint32_t>, float> pair_weight;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        for (std::size_t m : members[k]) pair_weight[{k, rec(m).speaker}] += rec(m).weight;
    }
    struct Pair {
        float weight;
        std::size_t group;
        std::uint32_t speaker;
    };
    std::vector<Pair> pairs;
    for (const auto& [key, w] : pair_weight) pairs.push_back(Pair{w, key.first, key.second});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
        if (x.weight != y.weight) return less(y.weight, x.weight);
        if (x.group != y.group) return x.group < y.group;
        return x.speaker < y.speaker;
    });
    std::vector<std::optional<std::uint32_t>> speaker_of(kept.size());
    std::set<std::uint32_t> taken;
    for (const Pair& p : pairs) {
        if (speaker_of[p.group] || taken.contains(p.speaker)) continue;
        speaker_of[p.group] = p.speaker;
        taken.insert(p.speaker);
    }

    // A group left without one takes the most similar free old centroid, if similar
    // enough (the later one on equal similarity), else a fresh speaker.
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (speaker_of[k]) continue;
        std::optional<std::pair<std::uint32_t, float>> best;
        for (const auto& [id, centroid] : clusters_) {
            if (taken.contains(id)) continue;
            const float sim = cosine_similarity(centroids[k], centroid);
            if (!best || !less(sim, best->second)) best = {id, sim};
        }
        if (best && !less(best->second, kSimilarityThreshold)) {
            speaker_of[k] = best->first;
        } else {
            speaker_of[k] = next_id_++;
        }
        taken.insert(*speaker_of[k]);
    }

    // Relabel the window; rebuild every centroid when a speaker changed.
    bool changed = false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        for (std::size_t m : members[k]) {
            if (rec(m).speaker != *speaker_of[k]) {
                rec(m).speaker = *speaker_of[k];
                changed = true;
            }
        }
    }
    if (changed) {
        clusters_.clear();
        for (const ClusterRecord& r : history_) add_to_centroid(r.speaker, r);
    }
}

}  // namespace qx::speaker
