/*
 * Acts as the server side of a speech translation WebSocket session whose messages are binary
 * protobuf. Reader and the read functions decode requests into SeedRequestSeen, and the put
 * functions encode responses, both working directly on the wire format without generated classes.
 * serve() checks credentials, waits for a start request, answers it, runs the handshake steps and
 * then records requests until the connection ends. Recorded requests are guarded by the state's
 * mutex, and the accessors return copies that can be filtered without it.
 */
#include "qx/testing/fake_seed_peer.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "ws_script_state.hpp"

namespace qx::testing {

namespace {

// These event numbers travel in field 2 of both requests and responses.
constexpr std::int32_t kStartSession = 100;
constexpr std::int32_t kFinishSession = 102;
constexpr std::int32_t kTaskRequest = 200;
constexpr std::int32_t kSessionStarted = 150;
constexpr std::int32_t kSessionComplete = 152;
constexpr std::int32_t kStatusOk = 20000000;

// A protobuf reader over one message: fields one at a time, unknown ones skipped.
class Reader {
public:
    // Keeps only a view, so the message bytes must outlive the reader and every view it hands out.
    explicit Reader(std::string_view bytes) : b_(bytes) {}

    [[nodiscard]] bool done() const { return at_ == b_.size(); }

    // The next field's number and wire type; false at a malformed key.
    bool key(std::uint32_t& field, std::uint32_t& type) {
        std::uint64_t k = 0;
        if (!varint(k)) return false;
        // A key packs the field number above a three-bit wire type: 0x12 is 18, which gives field
        // 2 and type 2. Field number 0 is not legal in protobuf and counts as malformed.
        field = static_cast<std::uint32_t>(k >> 3);
        type = static_cast<std::uint32_t>(k & 7);
        return field != 0;
    }
    bool varint(std::uint64_t& out) {
        out = 0;
        // Seven bits per byte, lowest group first: 96 01 gives 22 + (1 << 7) = 150. Ten bytes are
        // the limit, and a tenth that still has its continuation bit set fails.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= b_.size()) return false;
            const auto byte = static_cast<std::uint8_t>(b_[at_++]);
            out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }
    bool delimited(std::string_view& out) {
        std::uint64_t n = 0;
        // Compares with the bytes left instead of adding to at_, because a huge length from the
        // message could overflow the sum.
        if (!varint(n) || n > b_.size() - at_) return false;
        out = b_.substr(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    // Consumes a value by its wire type alone. Groups and undefined types have no length to step
    // over, so they fail the whole message.
    bool skip(std::uint32_t type) {
        std::uint64_t v = 0;
        std::string_view s;
        switch (type) {
            case 0: return varint(v);
            case 1: return advance(8);
            case 2: return delimited(s);
            case 5: return advance(4);
            default: return false;
        }
    }

private:
    bool advance(std::size_t n) {
        if (n > b_.size() - at_) return false;
        at_ += n;
        return true;
    }
    std::string_view b_;
    std::size_t at_ = 0;
};

// Reads every field of `bytes`, handing each to `on_field(reader, field, type)`, which
// answers false when the field is malformed; unknown fields are skipped by the caller's
// own `reader.skip(type)`.
template <class F>
bool read_fields(std::string_view bytes, F&& on_field) {
    Reader r(bytes);
    // Empty input succeeds at once, since an empty protobuf message is valid and leaves all
    // defaults in place.
    while (!r.done()) {
        std::uint32_t field = 0;
        std::uint32_t type = 0;
        // The callback must consume the value completely; otherwise the next key would be read
        // from the middle of it.
        if (!r.key(field, type) || !on_field(r, field, type)) return false;
    }
    return true;
}

bool read_string(Reader& r, std::uint32_t type, std::string& out) {
    std::string_view s;
    // A known field with the wrong wire type is treated as malformed, not skipped, so a client's
    // encoding mistake shows up as a bad message.
    if (type != 2 || !r.delimited(s)) return false;
    out = std::string(s);
    return true;
}

bool read_int32(Reader& r, std::uint32_t type, std::int32_t& out) {
    std::uint64_t v = 0;
    if (type != 0 || !r.varint(v)) return false;
    // Protobuf sends a negative int32 sign-extended to 64 bits, so -1 arrives as ten bytes.
    // Keeping the low 32 bits restores it.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

// Fields read before an error stay set in `a`; decode_seed_request() discards the whole result in
// that case.
bool read_audio(std::string_view bytes, SeedRequestSeen::Audio& a) {
    return read_fields(bytes, [&](Reader& r, std::uint32_t f, std::uint32_t t) {
        switch (f) {
            case 4: return read_string(r, t, a.format);
            case 5: return read_string(r, t, a.codec);
            case 7: return read_int32(r, t, a.rate);
            case 8: return read_int32(r, t, a.bits);
            case 9: return read_int32(r, t, a.channel);
            case 14: return read_string(r, t, a.binary_data);
            default: return r.skip(t);
        }
    });
}

bool read_corpus(std::string_view bytes, SeedRequestSeen::Params& p) {
    // Set before reading, so a corpus that is present but empty differs from one that was not
    // sent.
    p.has_corpus = true;
    return read_fields(bytes, [&](Reader& r, std::uint32_t f, std::uint32_t t) {
        // A repeated field: each occurrence adds one word.
        if (f == 9) return read_string(r, t, p.hot_words.emplace_back());
        if (f != 10) return r.skip(t);
        std::string_view entry;
        if (t != 2 || !r.delimited(entry)) return false;
        // Protobuf sends a map as repeated entries with the key in field 1 and the value in field
        // 2. A half that is left out stays an empty string. The reference stays valid because
        // reading an entry adds nothing to the glossary.
        auto& kv = p.glossary.emplace_back();
        return read_fields(entry, [&](Reader& e, std::uint32_t ef, std::uint32_t et) {
            if (ef == 1) return read_string(e, et, kv.first);
            if (ef == 2) return read_string(e, et, kv.second);
            return e.skip(et);
        });
    });
}

bool read_params(std::string_view bytes, SeedRequestSeen::Params& p) {
    return read_fields(bytes, [&](Reader& r, std::uint32_t f, std::uint32_t t) {
        std::string_view sub;
        switch (f) {
            case 1: return read_string(r, t, p.mode);
            case 2: return read_string(r, t, p.source_language);
            case 3: return read_string(r, t, p.target_language);
            case 4: return read_string(r, t, p.voice);
            // The optional is filled before reading, which keeps an explicit 0 apart from an
            // absent field.
            case 5: return read_int32(r, t, p.speech_option.emplace());
            case 6: {
                std::int32_t v = 0;
                if (!read_int32(r, t, v)) return false;
                p.auto_detect = v != 0;
                return true;
            }
            // The order of the conditions matters: delimited() sets `sub`, which read_corpus()
            // then reads.
            case 100: return t == 2 && r.delimited(sub) && read_corpus(sub, p);
            default: return r.skip(t);
        }
    });
}

// Protobuf writing: keys, varints and length-delimited fields.
void put_varint(std::string& out, std::uint64_t v) {
    // Writes the low seven bits first and sets the top bit while more follow: 300 becomes AC 02.
    // Zero skips the loop and is still written as one byte.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
void put_key(std::string& out, std::uint32_t field, std::uint32_t type) { put_varint(out, (field << 3) | type); }
void put_bytes(std::string& out, std::uint32_t field, std::string_view bytes) {
    put_key(out, field, 2);
    put_varint(out, bytes.size());
    out.append(bytes);
}
void put_int32(std::string& out, std::uint32_t field, std::int32_t v) {
    // Zero is the proto3 default and is left out; a reader gets the same value from the absent
    // field.
    if (v == 0) return;
    put_key(out, field, 0);
    // Widened with its sign first, the form protobuf uses for a negative int32 and the one
    // read_int32() truncates back.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

SeedResponse started_response() { return SeedResponse{.event = kSessionStarted, .status = kStatusOk}; }

}  // namespace

// Decodes one request, or gives nothing if any part is malformed, however deeply nested. Unknown
// fields are stepped over, so a client may send more than is modelled here.
std::optional<SeedRequestSeen> decode_seed_request(std::string_view bytes) {
    SeedRequestSeen seen;
    const bool ok = read_fields(bytes, [&](Reader& r, std::uint32_t f, std::uint32_t t) {
        std::string_view sub;
        switch (f) {
            case 1: {
                const auto meta = [&](Reader& m, std::uint32_t mf, std::uint32_t mt) {
                    // Only the session id is kept from this submessage.
                    return mf == 6 ? read_string(m, mt, seen.session_id.emplace()) : m.skip(mt);
                };
                return t == 2 && r.delimited(sub) && read_fields(sub, meta);
            }
            case 2: return read_int32(r, t, seen.event);
            // Emplacing before reading makes an empty audio message count as present.
            case 4: return t == 2 && r.delimited(sub) && read_audio(sub, seen.source_audio.emplace());
            case 5: return t == 2 && r.delimited(sub) && read_audio(sub, seen.target_audio.emplace());
            case 6: return t == 2 && r.delimited(sub) && read_params(sub, seen.params.emplace());
            default: return r.skip(t);
        }
    });
    if (!ok) return std::nullopt;
    return seen;
}

std::string encode_seed_response(const SeedResponse& response) {
    std::string out;
    // The message and billing travel inside this submessage, so without a status neither is
    // written.
    if (response.status) {
        std::string meta;
        put_int32(meta, 3, *response.status);
        if (!response.message.empty()) put_bytes(meta, 4, response.message);
        if (!response.billing.empty()) {
            // A nested message is preceded by its length, so each level is built in a string of
            // its own before it is appended to its parent.
            std::string billing;
            for (const auto& [unit, quantity] : response.billing) {
                std::string item;
                put_bytes(item, 1, unit);
                put_key(item, 2, 5);
                const auto bits = std::bit_cast<std::uint32_t>(quantity);
                // Wire type 5 is four bytes, least significant first. Shifting gives that order on
                // any host: bits 0x3f800000 go out as 00 00 80 3f.
                for (int i = 0; i < 4; ++i) item.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
                put_bytes(billing, 1, item);
            }
            put_bytes(meta, 5, billing);
        }
        put_bytes(out, 1, meta);
    }
    put_int32(out, 2, response.event);
    if (!response.data.empty()) put_bytes(out, 3, response.data);
    if (!response.text.empty()) put_bytes(out, 4, response.text);
    if (!response.speaker.empty()) put_bytes(out, 9, response.speaker);
    // Being optional, this is written even when it holds an empty string, unlike the text fields
    // above.
    if (response.detected_language) put_bytes(out, 10, *response.detected_language);
    return out;
}

class FakeSeedPeer::State : public detail::WsScriptState {
public:
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;
    std::vector<SeedRequestSeen> seen;  // guarded by mutex

private:
    void serve(WsPeer& peer) override;
    bool credentials_ok(const WsUpgradeRequest& request) const;
    // Records a binary message; its decoded form, or none.
    std::optional<SeedRequestSeen> record(const WsPeerMessage& m);
};

bool FakeSeedPeer::State::credentials_ok(const WsUpgradeRequest& request) const {
    const auto has = [&](std::string_view name, const std::string& value) {
        const std::string* v = request.header(name);
        // A missing header fails just like a different value; the comparison is exact.
        return v != nullptr && *v == value;
    };
    // An API key takes precedence: when it is set, the app id headers are not looked at.
    if (options.api_key) return has("x-api-key", *options.api_key);
    if (options.app_id) {
        // The same app id is expected in two headers, next to the access key.
        return has("x-api-app-id", *options.app_id) && has("x-api-app-key", *options.app_id) &&
               has("x-api-access-key", options.access_key.value_or(""));
    }
    // With neither kind of credential configured, every client is let in.
    return true;
}

std::optional<SeedRequestSeen> FakeSeedPeer::State::record(const WsPeerMessage& m) {
    // Messages of other kinds are not recorded, not even as bad.
    if (m.kind != WsPeerMessage::Kind::binary) return std::nullopt;
    auto request = decode_seed_request(m.data);
    change([&] {
        if (request) {
            // Copied, not moved, because the caller still needs the request to look at its event.
            seen.push_back(*request);
        } else {
            bad.push_back(m.data);
        }
    });
    return request;
}

void FakeSeedPeer::State::serve(WsPeer& peer) {
    // A configured refusal comes before the credential check, so it applies to valid clients too.
    if (options.refuse_status) {
        peer.refuse(*options.refuse_status, options.refuse_body);
        return;
    }
    if (!credentials_ok(peer.request())) {
        peer.refuse(401, R"({"error":"requested grant not found"})");
        return;
    }
    peer.accept();

    // StartSession.
    const bool asked = read_messages(
        peer,
        [&](const WsPeerMessage& m) {
            auto request = record(m);
            // Reading goes on until a start request arrives; anything before it is recorded but
            // not answered.
            return !(request && request->event == kStartSession);
        },
        false);
    if (!asked) return;
    // Keeps the connection open without an answer. Messages that arrive here are not recorded.
    if (options.silent_after_start) {
        while (auto m = peer.read()) {
            if (m->kind == WsPeerMessage::Kind::close) return;
        }
        return;
    }
    peer.send_binary(encode_seed_response(options.instead_of_started.value_or(started_response())));
    if (!perform(peer, handshake(false))) return;

    // The session: each client message, then what the test queued meanwhile.
    read_messages(
        peer,
        [&](const WsPeerMessage& m) {
            auto request = record(m);
            if (request && request->event == kFinishSession && options.answer_finish) {
                peer.send_binary(encode_seed_response({.event = kSessionComplete, .status = kStatusOk}));
            }
            // The loop continues after a finish, so later requests are still recorded and the
            // client decides when to close.
            return true;
        },
        true);
}

FakeSeedPeer::FakeSeedPeer(Options options)
    : BasicScriptedWsService(std::make_shared<State>(std::move(options))),
      state_(std::static_pointer_cast<State>(script_state())) {
    // Must follow the initialisation of the state, which serve() uses from the first connection
    // on.
    start(state_->options.tls);
}

FakeSeedPeer::~FakeSeedPeer() = default;

std::string FakeSeedPeer::url() const { return server().url("/api/v4/ast/v2/translate"); }

std::vector<SeedRequestSeen> FakeSeedPeer::requests_seen() const {
    return state_->locked([this] { return state_->seen; });
}

std::vector<SeedRequestSeen> FakeSeedPeer::requests_of(std::int32_t event) const {
    std::vector<SeedRequestSeen> out;
    for (auto& r : requests_seen()) {
        // requests_seen() returned a copy, so moving out of it leaves the recorded requests
        // untouched.
        if (r.event == event) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> FakeSeedPeer::audio_frames() const {
    std::vector<std::string> out;
    for (auto& r : requests_of(kTaskRequest)) {
        // A task request without source audio gives an empty string, which keeps index i matched
        // to the i-th task request.
        out.push_back(r.source_audio ? std::move(r.source_audio->binary_data) : std::string());
    }
    return out;
}

}  // namespace qx::testing
