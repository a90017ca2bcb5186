/*
 * Scales a raw embedding to length 1, so {3, 4} becomes {0.6, 0.8}.
 */
#include "qx/speaker/embedding_extractor.hpp"

#include <cmath>
#include <limits>

namespace qx::speaker {

std::expected<std::vector<float>, std::string> unit_embedding(std::vector<float> raw) {
    float sum = 0.0F;
    for (float v : raw) sum += v * v;
    const float length = std::sqrt(sum);
    // A NaN, an infinity or an overflowing sum of squares leaves the length non-finite; a
    // near-zero one gives no usable direction.
    if (raw.empty() || !std::isfinite(length) || length <= std::numeric_limits<float>::epsilon()) {
        return std::unexpected(std::string("empty embedding"));
    }
    for (float& v : raw) v /= length;
    return raw;
}

}  // namespace qx::speaker
