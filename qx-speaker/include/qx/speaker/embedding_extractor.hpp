#pragma once

// Turns one voiced segment (16000 Hz samples) into a unit-length speaker embedding.
// The labeller owns one extractor per session and calls it on its own thread, one
// segment at a time.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qx::speaker {

class EmbeddingExtractor {
public:
    virtual ~EmbeddingExtractor() = default;

    // Values per embedding.
    [[nodiscard]] virtual std::int32_t dimension() const = 0;

    // The unit embedding of the samples, or why the segment is skipped ("piece too
    // short", "empty embedding", ...).
    [[nodiscard]] virtual std::expected<std::vector<float>, std::string> embed(std::span<const float> samples) = 0;
};

// Scales a raw embedding to unit length; "empty embedding" when it has no values or its
// length is at most the float epsilon or not finite.
[[nodiscard]] std::expected<std::vector<float>, std::string> unit_embedding(std::vector<float> raw);

}  // namespace qx::speaker
