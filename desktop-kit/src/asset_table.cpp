/*
 * Finds embedded assets by key, unpacks them with Brotli and gives the script hashes a page's
 * policy needs. The assets stay compressed in the table and get unpacks one afresh on each call,
 * so the caller owns the result. Lookup is a binary search, which needs the assets sorted by key.
 */
#include "qx/kit/asset_table.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "qx/base64.hpp"
#include "qx/sha256.hpp"

namespace qx::kit {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    std::uint8_t buffer[64 * 1024];
    while (true) {
        std::uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        auto result =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is the room left over, so 65,536 less 65,000 left means 536 new bytes.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the value is not what was stored.
                if (avail_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // Goes round the outer loop with an empty buffer; the decoder keeps its place in
                // state, next_in and avail_in.
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends early
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    auto assets = data_.assets;
    auto it = std::ranges::lower_bound(assets, key, {}, &EmbeddedAsset::key);
    // lower_bound gives the first key not less than the one sought, which may be a different key.
    if (it == assets.end() || it->key != key) return std::nullopt;
    return brotli_decompress(it->brotli);
}

std::vector<std::string> AssetTable::page_hashes(std::string_view page) const {
    std::vector<std::string> out(data_.global_hashes.begin(), data_.global_hashes.end());
    for (const auto& p : data_.pages) {
        // The page must be spelled as its asset key, leading slash included, as serve passes it.
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    }
    return out;
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    for (const auto& a : data_.assets) out.push_back(a.key);
    return out;
}

std::string csp_script_hash(std::string_view bytes) {
    auto digest = Sha256::digest(bytes);
    return "'sha256-" + base64::encode(std::span<const std::uint8_t>(digest)) + "'";
}

}  // namespace qx::kit
