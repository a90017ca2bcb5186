#include "qx/speaker/sherpa_extractor.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#ifndef QX_SHERPA_ONNX_LIB_DIR
#define QX_SHERPA_ONNX_LIB_DIR ""
#endif

// The part of the sherpa-onnx C interface the extractor uses. The library ships no
// header, so the declarations are ours; the configuration record's layout must match
// the library's (pointer, int32, int32, pointer).
extern "C" {
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
    const char* model;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOnlineStream;
}

namespace qx::speaker {

struct SherpaApi {
    using Extractor = SherpaOnnxSpeakerEmbeddingExtractor;
    using Stream = SherpaOnnxOnlineStream;
    const Extractor* (*create)(const SherpaOnnxSpeakerEmbeddingExtractorConfig*);
    void (*destroy)(const Extractor*);
    std::int32_t (*dim)(const Extractor*);
    const Stream* (*create_stream)(const Extractor*);
    void (*accept_waveform)(const Stream*, std::int32_t sample_rate, const float* samples, std::int32_t n);
    void (*input_finished)(const Stream*);
    std::int32_t (*is_ready)(const Extractor*, const Stream*);
    const float* (*compute)(const Extractor*, const Stream*);
    void (*destroy_embedding)(const float*);
    void (*destroy_stream)(const Stream*);
};

namespace {

constexpr std::string_view kLibrary = "libsherpa-onnx-c-api.so";
constexpr std::int32_t kSampleRate = 16000;

template <class Fn>
bool bind(void* lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));  // NOLINT: the C interface's functions
    return fn != nullptr;
}

std::expected<SherpaApi, std::string> load_library() {
    void* lib = nullptr;
    const std::string dir = QX_SHERPA_ONNX_LIB_DIR;
    if (!dir.empty()) lib = dlopen((std::filesystem::path(dir) / kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) lib = dlopen(std::string(kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        return std::unexpected(why != nullptr ? std::string(why) : fmt::format("cannot open {}", kLibrary));
    }
    SherpaApi api{};
    const bool ok = bind(lib, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api.create) &&
                    bind(lib, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api.destroy) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorDim", api.dim) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api.create_stream) &&
                    bind(lib, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform) &&
                    bind(lib, "SherpaOnnxOnlineStreamInputFinished", api.input_finished) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api.is_ready) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api.compute) &&
                    bind(lib, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api.destroy_embedding) &&
                    bind(lib, "SherpaOnnxDestroyOnlineStream", api.destroy_stream);
    if (!ok) {
        dlclose(lib);
        return std::unexpected(fmt::format("{} lacks the speaker-embedding functions", kLibrary));
    }
    return api;  // the library stays loaded: extractors of later sessions use it
}

// Loaded once per process.
const std::expected<SherpaApi, std::string>& library() {
    static const std::expected<SherpaApi, std::string> api = load_library();
    return api;
}

// --- ONNX metadata, read from the protobuf wire format -------------------------------

// Reads the top-level fields of an ONNX ModelProto and collects metadata_props (field 14,
// entries {1: key, 2: value}); every other field is skipped unread.
class MetadataReader {
public:
    explicit MetadataReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            size_ = static_cast<std::uint64_t>(in_.tellg());
            in_.seekg(0);
        }
    }

    std::expected<std::map<std::string, std::string>, std::string> read() {
        if (!in_) return std::unexpected(std::string("cannot read the model file"));
        std::map<std::string, std::string> meta;
        while (offset() < size_) {
            auto tag = varint();
            if (!tag) return bad();
            const std::uint64_t field = *tag >> 3;
            switch (*tag & 7) {
                case 0:
                    if (!varint()) return bad();
                    break;
                case 1:
                    if (!skip(8)) return bad();
                    break;
                case 5:
                    if (!skip(4)) return bad();
                    break;
                case 2: {
                    auto len = varint();
                    if (!len || *len > size_ - offset()) return bad();
                    if (field == 14) {
                        if (*len > kMaxEntry) return bad();
                        std::string entry(*len, '\0');
                        if (!in_.read(entry.data(), static_cast<std::streamsize>(entry.size()))) return bad();
                        auto kv = parse_entry(entry);
                        if (!kv) return bad();
                        meta[kv->first] = kv->second;
                    } else if (!skip(*len)) {
                        return bad();
                    }
                    break;
                }
                default:
                    return bad();
            }
        }
        return meta;
    }

private:
    static constexpr std::uint64_t kMaxEntry = 1 << 20;

    static std::unexpected<std::string> bad() { return std::unexpected(std::string("not an ONNX model")); }
    std::uint64_t offset() { return static_cast<std::uint64_t>(in_.tellg()); }
    bool skip(std::uint64_t n) {
        if (n > size_ - offset()) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        return static_cast<bool>(in_);
    }
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const int c = in_.get();
            if (c == std::char_traits<char>::eof()) return std::nullopt;
            v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
            if ((c & 0x80) == 0) return v;
        }
        return std::nullopt;
    }
    // StringStringEntryProto {1: key, 2: value}.
    static std::optional<std::pair<std::string, std::string>> parse_entry(std::string_view b) {
        std::pair<std::string, std::string> kv;
        std::size_t i = 0;
        auto vint = [&]() -> std::optional<std::uint64_t> {
            std::uint64_t v = 0;
            for (int shift = 0; shift < 64 && i < b.size(); shift += 7) {
                const auto c = static_cast<unsigned char>(b[i++]);
                v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
                if ((c & 0x80) == 0) return v;
            }
            return std::nullopt;
        };
        while (i < b.size()) {
            auto tag = vint();
            if (!tag) return std::nullopt;
            if ((*tag & 7) == 0) {
                if (!vint()) return std::nullopt;
                continue;
            }
            if ((*tag & 7) != 2) return std::nullopt;
            auto len = vint();
            if (!len || *len > b.size() - i) return std::nullopt;
            const std::string_view text = b.substr(i, *len);
            i += *len;
            if ((*tag >> 3) == 1) kv.first = text;
            if ((*tag >> 3) == 2) kv.second = text;
        }
        return kv;
    }

    std::ifstream in_;
    std::uint64_t size_ = 0;
};

bool is_count(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::expected<void, std::string> sherpa_available() {
    if (!library()) return std::unexpected(library().error());
    return {};
}

std::expected<void, std::string> check_embedding_model(const std::filesystem::path& model) {
    auto meta = MetadataReader(model).read();
    if (!meta) return std::unexpected(meta.error());
    auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = meta->find(key);
        return it == meta->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auto framework = value("framework");
    if (framework != "wespeaker" && framework != "3d-speaker") {
        return std::unexpected(fmt::format("unsupported model framework \"{}\"", framework.value_or("")));
    }
    if (value("language").value_or("").empty()) return std::unexpected(std::string("model metadata lacks language"));
    for (const char* key : {"sample_rate", "output_dim", "normalize_samples"}) {
        if (!is_count(value(key).value_or(""))) return std::unexpected(fmt::format("model metadata lacks {}", key));
    }
    const std::string norm = value("feature_normalize_type").value_or("");
    if (!norm.empty() && norm != "global-mean") {
        return std::unexpected(fmt::format("unsupported feature_normalize_type \"{}\"", norm));
    }
    return {};
}

std::expected<std::unique_ptr<SherpaExtractor>, std::string> SherpaExtractor::open(const std::filesystem::path& model) {
    const auto& api = library();
    if (!api) return std::unexpected(api.error());
    if (auto checked = check_embedding_model(model); !checked) return std::unexpected(checked.error());
    const std::string path = model.string();
    const SherpaOnnxSpeakerEmbeddingExtractorConfig config{
        .model = path.c_str(), .num_threads = 1, .debug = 0, .provider = "cpu"};
    const auto* handle = api->create(&config);
    if (handle == nullptr) return std::unexpected(std::string("the library refused the model"));
    const std::int32_t dimension = api->dim(handle);
    if (dimension <= 0) {
        api->destroy(handle);
        return std::unexpected(std::string("the model has no embedding dimension"));
    }
    return std::unique_ptr<SherpaExtractor>(new SherpaExtractor(&*api, handle, dimension));
}

SherpaExtractor::~SherpaExtractor() {
    api_->destroy(static_cast<const SherpaOnnxSpeakerEmbeddingExtractor*>(handle_));
}

std::expected<std::vector<float>, std::string> SherpaExtractor::embed(std::span<const float> samples) {
    const auto* ex = static_cast<const SherpaOnnxSpeakerEmbeddingExtractor*>(handle_);
    const auto* stream = api_->create_stream(ex);
    if (stream == nullptr) return std::unexpected(std::string("cannot create stream"));
    struct StreamGuard {
        const SherpaApi* api;
        const SherpaOnnxOnlineStream* stream;
        ~StreamGuard() { api->destroy_stream(stream); }
    } guard{api_, stream};

    // Fed in pieces the C interface's int32 count can always hold.
    constexpr std::size_t kBlock = 1 << 20;
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, samples.size() - at);
        api_->accept_waveform(stream, kSampleRate, samples.data() + at, static_cast<std::int32_t>(n));
    }
    api_->input_finished(stream);
    if (api_->is_ready(ex, stream) == 0) return std::unexpected(std::string("piece too short"));
    const float* raw = api_->compute(ex, stream);
    if (raw == nullptr) return std::unexpected(std::string("no embedding"));
    std::vector<float> values(raw, raw + dimension_);
    api_->destroy_embedding(raw);
    return unit_embedding(std::move(values));
}

}  // namespace qx::speaker
