#pragma once

// The Volcengine simultaneous-interpretation wire messages. Every binary WebSocket
// message carries exactly one protobuf (proto3) message: the system writes
// `TranslateRequest`s and reads `TranslateResponse`s. The encoder fixes the exact bytes
// (ascending field order, defaults left out, present sub-messages always written);
// the decoder is a standard proto3 reader that ignores unknown fields and reports
// failures with the path of message fields, innermost first:
//
//   "failed to decode Protobuf message: ResponseMeta.status_code: "
//   "TranslateResponse.response_meta: invalid wire type: LengthDelimited (expected Varint)"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx::providers::seed {

// Event codes of field 2 in both directions; any other int32 value may arrive too.
enum class Event : std::int32_t {
    StartSession = 100,
    FinishSession = 102,
    TaskRequest = 200,
    UpdateConfig = 201,
    SessionStarted = 150,
    SessionCanceled = 151,
    SessionComplete = 152,
    SessionFailed = 153,
    UsageReport = 154,
    SpeechStart = 350,
    SpeechEnd = 351,
    SpeechAudio = 352,
    SourceStart = 650,
    SourceUpdate = 651,
    SourceEnd = 652,
    TranslationStart = 653,
    TranslationUpdate = 654,
    TranslationEnd = 655,
};

struct RequestMeta {
    std::string session_id;  // field 6
};

struct Audio {
    std::string format;                     // 4
    std::string codec;                      // 5
    std::int32_t rate = 0;                  // 7
    std::int32_t bits = 0;                  // 8
    std::int32_t channel = 0;               // 9
    std::vector<std::uint8_t> binary_data;  // 14
};

struct Corpus {
    std::vector<std::string> hot_words;              // 9, one entry per element
    std::map<std::string, std::string> glossary;     // 10, entries {1: key, 2: value}
};

struct RequestParams {
    std::string mode;                  // 1
    std::string source_language;       // 2
    std::string target_language;       // 3
    std::string voice;                 // 4
    std::int32_t speech_option = 0;    // 5
    std::optional<bool> auto_detect;   // 6, written whenever present
    std::optional<Corpus> corpus;      // 100
};

struct TranslateRequest {
    std::optional<RequestMeta> request_meta;      // 1
    std::int32_t event = 0;                       // 2
    std::optional<Audio> source_audio;            // 4
    std::optional<Audio> target_audio;            // 5
    std::optional<RequestParams> request_params;  // 6
};

struct BillingItem {
    std::string unit;     // 1
    float quantity = 0;   // 2
};

struct Billing {
    std::vector<BillingItem> items;   // 1
    std::int64_t duration_msec = 0;   // 2
};

struct ResponseMeta {
    std::string session_id;          // 1
    std::int32_t sequence = 0;       // 2
    std::int32_t status_code = 0;    // 3; 20000000 is success
    std::string message;             // 4
    std::optional<Billing> billing;  // 5
};

struct TranslateResponse {
    std::optional<ResponseMeta> response_meta;    // 1
    std::int32_t event = 0;                       // 2
    std::vector<std::uint8_t> data;               // 3
    std::string text;                             // 4
    std::int32_t start_time = 0;                  // 5
    std::int32_t end_time = 0;                    // 6
    bool spk_chg = false;                         // 7
    std::int32_t muted_duration_ms = 0;           // 8
    std::string speaker_id;                       // 9
    std::optional<std::string> detected_language; // 10
    std::optional<double> language_confidence;    // 11
};

// The bytes of one request, sent unchanged as one binary WebSocket message.
[[nodiscard]] std::vector<std::uint8_t> encode_translate_request(const TranslateRequest& request);

// Reads one binary WebSocket message; the error is the full
// "failed to decode Protobuf message: ..." text.
[[nodiscard]] std::expected<TranslateResponse, std::string> decode_translate_response(
    std::span<const std::uint8_t> bytes);

}  // namespace qx::providers::seed
