#include "qx/speaker/sherpa_extractor.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "qx/file_stream.hpp"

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
    // An installed application carries the library in the `lib` folder beside its
    // executable, which its RPATH names. That folder is tried by its full path first:
    // a search by name uses the RPATH of the object that calls dlopen, which is not the
    // executable when a library wraps dlopen (a sanitizer runtime does). Then by name
    // (the RPATH, then the loader's search path). A program run from the build folder has
    // no such copy and takes the one the build was configured with.
    void* lib = nullptr;
    std::error_code ec;
    if (const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
        const auto beside = exe.parent_path() / "lib" / kLibrary;
        if (std::filesystem::is_regular_file(beside, ec)) lib = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (lib == nullptr) lib = dlopen(std::string(kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string dir = QX_SHERPA_ONNX_LIB_DIR;
    if (lib == nullptr && !dir.empty()) lib = dlopen((std::filesystem::path(dir) / kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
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

// --- What the model file declares, read from the protobuf wire format ----------------

// Reads a varint from b at i; nullopt when it runs off the end or past 64 bits.
std::optional<std::uint64_t> read_varint(std::string_view b, std::size_t& i) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && i < b.size(); shift += 7) {
        const auto c = static_cast<unsigned char>(b[i++]);
        v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        if ((c & 0x80) == 0) return v;
    }
    return std::nullopt;
}

// Calls fn(field, bytes) for every length-delimited field of a message held in memory,
// skipping the others; false when the message is malformed.
template <class Fn>
bool for_each_bytes_field(std::string_view b, Fn&& fn) {
    std::size_t i = 0;
    while (i < b.size()) {
        const auto tag = read_varint(b, i);
        if (!tag) return false;
        switch (*tag & 7) {
            case 0:
                if (!read_varint(b, i)) return false;
                break;
            case 1:
            case 5: {
                const std::size_t n = (*tag & 7) == 1 ? 8 : 4;
                if (n > b.size() - i) return false;
                i += n;
                break;
            }
            case 2: {
                const auto len = read_varint(b, i);
                if (!len || *len > b.size() - i) return false;
                fn(*tag >> 3, b.substr(i, *len));
                i += *len;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// The fixed size of the last dimension of a ValueInfoProto's tensor type (type 2 ->
// tensor_type 1 -> shape 2 -> dim 1 -> dim_value 1); nullopt when it is symbolic or absent.
std::optional<std::uint64_t> last_fixed_dim(std::string_view value_info) {
    std::optional<std::uint64_t> last;
    for_each_bytes_field(value_info, [&](std::uint64_t f, std::string_view type) {
        if (f != 2) return;
        for_each_bytes_field(type, [&](std::uint64_t f2, std::string_view tensor) {
            if (f2 != 1) return;
            for_each_bytes_field(tensor, [&](std::uint64_t f3, std::string_view shape) {
                if (f3 != 2) return;
                for_each_bytes_field(shape, [&](std::uint64_t f4, std::string_view dim) {
                    if (f4 != 1) return;
                    last.reset();
                    std::size_t i = 0;
                    while (i < dim.size()) {
                        const auto tag = read_varint(dim, i);
                        if (!tag) return;
                        if (*tag == ((1 << 3) | 0)) {  // dim_value
                            last = read_varint(dim, i);
                            return;
                        }
                        return;  // dim_param or anything else: not a fixed size
                    }
                });
            });
        });
    });
    return last;
}

// What the checks need of a model file.
struct ModelDeclaration {
    std::map<std::string, std::string> metadata;  // metadata_props
    std::optional<std::uint64_t> output_dim;      // fixed last dimension of the first output
};

// Reads the top-level fields of an ONNX ModelProto from the file: metadata_props (field
// 14, entries {1: key, 2: value}) and, inside the graph (field 7), the first output
// (field 12). Everything else, the weights included, is skipped unread.
class ModelReader {
public:
    explicit ModelReader(const std::filesystem::path& path) : in_(path) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            size_ = static_cast<std::uint64_t>(in_.tellg());
            in_.seekg(0);
        }
    }

    std::expected<ModelDeclaration, std::string> read() {
        if (!in_) return std::unexpected(std::string("cannot read the model file"));
        ModelDeclaration out;
        bool ok = fields(size_, [&](std::uint64_t field, std::uint64_t len) {
            if (field == 14) {
                auto entry = bytes(len);
                if (!entry) return false;
                std::pair<std::string, std::string> kv;
                if (!for_each_bytes_field(*entry, [&](std::uint64_t f, std::string_view text) {
                        if (f == 1) kv.first = text;
                        if (f == 2) kv.second = text;
                    })) {
                    return false;
                }
                out.metadata[kv.first] = kv.second;
                return true;
            }
            if (field == 7) {
                bool first_output = true;
                return fields(offset() + len, [&](std::uint64_t graph_field, std::uint64_t n) {
                    if (graph_field != 12 || !first_output) return skip(n);
                    first_output = false;
                    auto info = bytes(n);
                    if (!info) return false;
                    out.output_dim = last_fixed_dim(*info);
                    return true;
                });
            }
            return skip(len);
        });
        if (!ok) return std::unexpected(std::string("not an ONNX model"));
        return out;
    }

private:
    static constexpr std::uint64_t kMaxHeld = 1 << 20;  // largest field read into memory

    // Walks the fields up to `end`, handing each length-delimited one (its field number
    // and length, the stream at its first byte) to `on_bytes`, which must consume it.
    template <class Fn>
    bool fields(std::uint64_t end, Fn&& on_bytes) {
        if (end > size_) return false;
        while (offset() < end) {
            auto tag = varint();
            if (!tag) return false;
            switch (*tag & 7) {
                case 0:
                    if (!varint()) return false;
                    break;
                case 1:
                    if (!skip(8)) return false;
                    break;
                case 5:
                    if (!skip(4)) return false;
                    break;
                case 2: {
                    auto len = varint();
                    if (!len || *len > end - offset() || !on_bytes(*tag >> 3, *len)) return false;
                    break;
                }
                default:
                    return false;
            }
        }
        return offset() == end;
    }
    std::uint64_t offset() {
        const auto at = in_.tellg();
        return at < 0 ? size_ + 1 : static_cast<std::uint64_t>(at);
    }
    bool skip(std::uint64_t n) {
        if (offset() > size_ || n > size_ - offset()) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        return static_cast<bool>(in_);
    }
    std::optional<std::string> bytes(std::uint64_t n) {
        if (n > kMaxHeld) return std::nullopt;
        std::string b(n, '\0');
        if (!in_.read(b.data(), static_cast<std::streamsize>(n))) return std::nullopt;
        return b;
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

    qx::InputFile in_;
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
    auto declared = ModelReader(model).read();
    if (!declared) return std::unexpected(declared.error());
    const auto& meta = declared->metadata;
    auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = meta.find(key);
        return it == meta.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auto framework = value("framework");
    if (framework != "wespeaker" && framework != "3d-speaker") {
        return std::unexpected(fmt::format("unsupported model framework \"{}\"", framework.value_or("")));
    }
    if (value("language").value_or("").empty()) return std::unexpected(std::string("model metadata lacks language"));
    for (const char* key : {"sample_rate", "output_dim", "normalize_samples"}) {
        if (!is_count(value(key).value_or(""))) return std::unexpected(fmt::format("model metadata lacks {}", key));
    }
    // The extractor hands out output_dim values per embedding: the model must not
    // produce fewer.
    if (declared->output_dim && *declared->output_dim != std::stoull(*value("output_dim"))) {
        return std::unexpected(fmt::format("output_dim {} but the model's output has {} values",
                                           *value("output_dim"), *declared->output_dim));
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
