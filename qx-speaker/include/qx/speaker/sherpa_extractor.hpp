#pragma once

// The speaker-embedding extractor of the sherpa-onnx C library, loaded at run time with
// dlopen so that the application runs (without speaker labels) where the library is
// missing. The library is looked for in the folder the build installed it in
// (QX_SHERPA_ONNX_LIB_DIR), then by name on the loader's search path; once loaded it
// stays loaded for the life of the process.
//
//     auto ex = SherpaExtractor::open("voiceprint.onnx");   // error text on failure
//     auto emb = (*ex)->embed(samples);                     // unit embedding or reason

#include <filesystem>
#include <memory>
#include <string>

#include "qx/speaker/embedding_extractor.hpp"

namespace qx::speaker {

struct SherpaApi;

class SherpaExtractor final : public EmbeddingExtractor {
public:
    // An extractor on the model file with one inference thread on the CPU. The error
    // says why there is none: the library is missing, the model does not describe a
    // speaker-embedding model the library accepts, or the library refuses it.
    [[nodiscard]] static std::expected<std::unique_ptr<SherpaExtractor>, std::string> open(
        const std::filesystem::path& model);

    ~SherpaExtractor() override;
    SherpaExtractor(const SherpaExtractor&) = delete;
    SherpaExtractor& operator=(const SherpaExtractor&) = delete;

    [[nodiscard]] std::int32_t dimension() const override { return dimension_; }
    [[nodiscard]] std::expected<std::vector<float>, std::string> embed(std::span<const float> samples) override;

private:
    SherpaExtractor(const SherpaApi* api, const void* handle, std::int32_t dimension)
        : api_(api), handle_(handle), dimension_(dimension) {}

    const SherpaApi* api_;
    const void* handle_;
    std::int32_t dimension_;
};

// Whether the sherpa-onnx library can be loaded here; the error says why not.
[[nodiscard]] std::expected<void, std::string> sherpa_available();

// Checks the model file's metadata before the library sees it: the library ends the
// whole process on a missing key and crashes on an unknown model type. Requires the
// framework "wespeaker" or "3d-speaker", a non-empty language, integer sample_rate,
// output_dim and normalize_samples, and a feature_normalize_type that is absent, empty
// or "global-mean"; and, when the graph's first output has a fixed last dimension, that
// it equals output_dim (the extractor hands out output_dim values per embedding). The
// error says what is wrong.
[[nodiscard]] std::expected<void, std::string> check_embedding_model(const std::filesystem::path& model);

}  // namespace qx::speaker
