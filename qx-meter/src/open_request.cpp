/*
 * Builds the body that opens a metered session and turns the reply into a MeterSession. A request
 * id starts as 16 bytes, random if possible, which request_id_of spells as hex for open_body. On
 * the way back, read_open_reply checks the session id and limits the heartbeat interval, so a
 * reply that does not fit yields an error text and no session. The one piece of shared state is an
 * atomic counter, used when the random source fails.
 */
#include "open_request.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "qx/json.hpp"
#include "qx/log.hpp"
#include "qx/meter/usage_text.hpp"

namespace qx::meter {
namespace {

// Counts the request ids made without randomness, process-wide.
std::atomic<std::uint64_t> fallback_counter{0};

// Writes the lowest byte first whatever the host's byte order, so 0x0102 becomes 02 01 and six
// zeros; `out` must have room for 8 bytes.
void put_le64(std::uint64_t value, std::uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Fills `out` from the kernel's random source; the errno of a failure, 0 on success.
int fill_random(std::span<std::uint8_t, 16> out) {
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from `got` until all
    // 16 are there.
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            // A signal interrupted the call before it delivered anything, so it is simply made
            // again.
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::string request_id_of(std::span<const std::uint8_t, 16> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    // The high half goes first and small values keep their zero, 0x0a giving "0a", so the id has
    // 32 digits for any input.
    for (const std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::string new_request_id(const Clock& clock) {
    std::array<std::uint8_t, 16> bytes{};
    if (const int err = fill_random(bytes); err != 0) {
        log::warn(kMeterTarget, "no randomness for a request id", {{"error", log::Display{std::strerror(err)}}});
        // The two writes cover all 16 bytes, including those a partial random read left behind. A
        // clock before 1970 counts as 0 instead of wrapping to a huge number, and the counter
        // keeps ids of the same millisecond apart.
        put_le64(static_cast<std::uint64_t>(std::max<std::int64_t>(clock.unix_ms(), 0)), bytes.data());
        put_le64(fallback_counter.fetch_add(1), bytes.data() + 8);
    }
    return request_id_of(bytes);
}

nlohmann::json open_body(std::string request_id, std::string meeting_ref, std::string app,
                         const LanguagePair& languages, engine::UsageMode usage) {
    // The meeting's language is the source, the user's own the target.
    nlohmann::json body = nlohmann::json::object();
    body["requestId"] = std::move(request_id);
    body["meetingRef"] = std::move(meeting_ref);
    body["usage"] = usage_text(usage);
    // A language without a code is sent as an empty string, so both keys are present either way.
    body["sourceLang"] = language_code(languages.theirs).value_or("");
    body["targetLang"] = language_code(languages.mine).value_or("");
    body["app"] = std::move(app);
    return body;
}

bool is_safe_session_id(std::string_view id) noexcept {
    // Dot segments can be resolved away when a URL is normalised, which would point the request at
    // another path.
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of("/?#%") == std::string_view::npos;
}

std::expected<MeterSession, std::string> read_open_reply(const nlohmann::json& reply) {
    json::Reader open(reply, "struct OpenJson");
    const nlohmann::json* session = open.field("session");
    if (!session) return std::unexpected(*open.error());
    json::Reader fields(*session, "struct SessionJson");
    std::string id = fields.get<std::string>("id");
    const std::optional<std::uint64_t> heartbeat_sec = fields.opt<std::uint64_t>("heartbeatSec");
    // One check covers both reads above, and it must come before the id is used.
    if (const auto& error = fields.error()) return std::unexpected(*error);
    // The id goes into request paths as it is, so it must stay one path segment.
    if (!is_safe_session_id(id)) {
        return std::unexpected("invalid value: string " + json::dump(nlohmann::json(id)) +
                               ", expected a session id usable as one path segment");
    }
    // The limits apply while the value is still unsigned, so an enormous number becomes the
    // maximum before the conversion to signed seconds, and 0 becomes the minimum instead of making
    // heartbeats due at once.
    const std::uint64_t seconds = heartbeat_sec ? std::clamp<std::uint64_t>(*heartbeat_sec, kMinHeartbeat.count(),
                                                                           kMaxHeartbeat.count())
                                                : static_cast<std::uint64_t>(kDefaultHeartbeat.count());
    return MeterSession{std::move(id), std::chrono::seconds(seconds)};
}

}  // namespace qx::meter
