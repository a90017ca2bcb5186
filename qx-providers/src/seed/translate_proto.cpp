/*
 * Converts between plain structs and protobuf wire bytes by hand, requests in one direction and
 * responses in the other. Encoding walks the request through the write_ functions, which end in
 * put_key, put_varint and a sink. Decoding moves one Cursor over the input: field_loop_step reads
 * a key, a handler picks the target by field number, and a reader checks the wire type and stores
 * the value. Sub-messages come back into the same loop one depth further. The first error stops
 * decoding and gathers field names on its way out to describe.
 */
#include "qx/providers/seed/translate_proto.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "qx/unicode.hpp"

namespace qx::providers::seed {
namespace {

enum WireType : std::uint8_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

// ---------------------------------------------------------------------------
// Encoding. Every message is written by one function templated on its sink, run
// once with a byte counter (to size sub-messages and the output) and once with the
// writer, so that the output is allocated once at its final size.

struct Counter {
    // Takes the same calls as Writer but only adds up lengths, so its total equals what Writer
    // will append for the same message.
    std::size_t size = 0;
    void byte(std::uint8_t) { ++size; }
    void raw(const void*, std::size_t n) { size += n; }
};

struct Writer {
    std::vector<std::uint8_t>& out;
    void byte(std::uint8_t b) { out.push_back(b); }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
};

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte.
// 300 comes out as 0xAC 0x02: 300 & 0x7f is 0x2C, plus the flag, and 300 >> 7 is 2. Zero still
// takes one byte.
template <typename Sink>
void put_varint(Sink& sink, std::uint64_t v) {
    while (v >= 0x80) {
        sink.byte(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    sink.byte(static_cast<std::uint8_t>(v));
}

// Field number and wire type share one varint. Field 14 with kLengthDelimited is 14 << 3 | 2 =
// 114, one byte; from field 16 on the key needs two.
template <typename Sink>
void put_key(Sink& sink, std::uint32_t field, WireType type) {
    put_varint(sink, (static_cast<std::uint64_t>(field) << 3) | type);
}

// int32 values are sign-extended, so a negative one takes ten bytes.
template <typename Sink>
void put_int32(Sink& sink, std::uint32_t field, std::int32_t v) {
    // An absent number reads as zero in protobuf, so leaving it out loses nothing.
    if (v == 0) {
        return;
    }
    put_key(sink, field, kVarint);
    put_varint(sink, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

// Writes the field even when n is 0. Elements of a repeated field need this, since an element left
// out would shorten the list.
template <typename Sink>
void put_bytes_always(Sink& sink, std::uint32_t field, const void* data, std::size_t n) {
    put_key(sink, field, kLengthDelimited);
    put_varint(sink, n);
    sink.raw(data, n);
}

template <typename Sink>
void put_bytes(Sink& sink, std::uint32_t field, const void* data, std::size_t n) {
    if (n != 0) {
        put_bytes_always(sink, field, data, n);
    }
}

template <typename Sink>
void put_string(Sink& sink, std::uint32_t field, const std::string& s) {
    put_bytes(sink, field, s.data(), s.size());
}

// A present sub-message: key, length of its body, body (also when empty).
template <typename Sink, typename Body>
void put_message(Sink& sink, std::uint32_t field, const Body& body) {
    // The length stands before the body on the wire, so the body runs twice: once to be measured,
    // once to be written. It must therefore produce the same bytes on every run and accept either
    // sink type. The runs multiply with nesting: a glossary entry, three messages deep, has its
    // body run eight times per pass over the request.
    Counter counter;
    body(counter);
    put_key(sink, field, kLengthDelimited);
    put_varint(sink, counter.size);
    body(sink);
}

template <typename Sink>
void write_meta(Sink& sink, const RequestMeta& m) {
    put_string(sink, 6, m.session_id);
}

template <typename Sink>
void write_audio(Sink& sink, const Audio& a) {
    put_string(sink, 4, a.format);
    put_string(sink, 5, a.codec);
    put_int32(sink, 7, a.rate);
    put_int32(sink, 8, a.bits);
    put_int32(sink, 9, a.channel);
    put_bytes(sink, 14, a.binary_data.data(), a.binary_data.size());
}

template <typename Sink>
void write_corpus(Sink& sink, const Corpus& c) {
    for (const std::string& word : c.hot_words) {
        put_bytes_always(sink, 9, word.data(), word.size());
    }
    // The layout of a protobuf map: one entry message per pair, key in field 1 and value in field
    // 2. An empty key or value is left out of its entry, but the entry itself is still written.
    for (const auto& [key, value] : c.glossary) {
        put_message(sink, 10, [&](auto& s) {
            put_string(s, 1, key);
            put_string(s, 2, value);
        });
    }
}

template <typename Sink>
void write_params(Sink& sink, const RequestParams& p) {
    put_string(sink, 1, p.mode);
    put_string(sink, 2, p.source_language);
    put_string(sink, 3, p.target_language);
    put_string(sink, 4, p.voice);
    put_int32(sink, 5, p.speech_option);
    // Presence matters here: an explicit false is written as 0, whereas an unset value writes
    // nothing. put_int32 would drop the false.
    if (p.auto_detect) {
        put_key(sink, 6, kVarint);
        sink.byte(*p.auto_detect ? 1 : 0);
    }
    if (p.corpus) {
        put_message(sink, 100, [&](auto& s) { write_corpus(s, *p.corpus); });
    }
}

template <typename Sink>
void write_request(Sink& sink, const TranslateRequest& r) {
    // A sub-message that is set is written even when all its fields are at their defaults, so the
    // reader can tell it from an unset one.
    if (r.request_meta) {
        put_message(sink, 1, [&](auto& s) { write_meta(s, *r.request_meta); });
    }
    put_int32(sink, 2, r.event);
    if (r.source_audio) {
        put_message(sink, 4, [&](auto& s) { write_audio(s, *r.source_audio); });
    }
    if (r.target_audio) {
        put_message(sink, 5, [&](auto& s) { write_audio(s, *r.target_audio); });
    }
    if (r.request_params) {
        put_message(sink, 6, [&](auto& s) { write_params(s, *r.request_params); });
    }
}

// ---------------------------------------------------------------------------
// Decoding. A cursor runs over the whole message; a sub-message is read up to its
// end mark, and a field that runs past that mark (but not past the input) is caught
// when the sub-message ends ("delimited length exceeded").

constexpr int kRecursionLimit = 100;
// A key or a length is a 32-bit varint: at most five bytes.
constexpr std::ptrdiff_t kMaxVarint32Bytes = 5;

// The default covers kThirtyTwoBit alone, because key() refuses types above 5 before they get
// here.
std::string_view wire_name(std::uint64_t type) {
    switch (type) {
        case kVarint: return "Varint";
        case kSixtyFourBit: return "SixtyFourBit";
        case kLengthDelimited: return "LengthDelimited";
        case kStartGroup: return "StartGroup";
        case kEndGroup: return "EndGroup";
        default: return "ThirtyTwoBit";
    }
}

// The reason is set where reading fails; path grows by one entry for each enclosing field as the
// error returns. The views point at string literals, so they stay valid after the handlers are
// gone.
struct DecodeError {
    std::string reason;
    std::vector<std::pair<std::string_view, std::string_view>> path;  // innermost first

    DecodeError&& at(std::string_view message, std::string_view field) && {
        path.emplace_back(message, field);
        return std::move(*this);
    }
};

template <typename T>
using Result = std::expected<T, DecodeError>;

Result<void> fail(std::string reason) { return std::unexpected(DecodeError{std::move(reason), {}}); }

// Owns nothing: the input must outlive the cursor and the spans it hands out. p_ only moves
// forward and never beyond end_. A failed read may leave it in the middle of a value, so no
// reading goes on after an error.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Adds seven bits per byte, lowest first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. Fails when
    // the input ends before a byte without the high bit.
    Result<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) {
                return std::unexpected(DecodeError{"invalid varint", {}});
            }
            const std::uint8_t b = *p_++;
            // The tenth byte lands at bit 63, so only 0 or 1 fits; anything larger would overflow
            // 64 bits or run on to an eleventh byte.
            if (i == 9 && b > 1) {
                return std::unexpected(DecodeError{"invalid varint", {}});
            }
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if ((b & 0x80) == 0) {
                return v;
            }
        }
        return std::unexpected(DecodeError{"invalid varint", {}});
    }

    // A key or a length. It takes at most five bytes; protobuf refuses a longer one
    // (padded with continuation bytes) as a malformed message, and so do we.
    Result<std::uint64_t> varint32() {
        const std::uint8_t* const begin = p_;
        auto v = varint();
        // The bytes are counted rather than the value, so a small length padded to six bytes fails
        // too. Five bytes can still carry 35 bits; both callers compare the result with
        // remaining() before they use it.
        if (v && p_ - begin > kMaxVarint32Bytes) {
            return std::unexpected(DecodeError{"invalid varint", {}});
        }
        return v;
    }

    struct Key {
        std::uint32_t field;
        std::uint8_t type;
    };

    // Splits a key into its parts: 0x12 is 18, so the field is 18 >> 3 = 2 and the type 18 & 7 =
    // 2. What it returns has a field of at least 1 and a type of at most 5, which skip and
    // wire_name rely on.
    Result<Key> key() {
        const std::uint8_t* const begin = p_;
        auto k = varint();
        if (!k) {
            return std::unexpected(std::move(k.error()));
        }
        if (*k > 0xffffffffu) {
            return std::unexpected(DecodeError{fmt::format("invalid key value: {}", *k), {}});
        }
        if (p_ - begin > kMaxVarint32Bytes) {
            return std::unexpected(DecodeError{"invalid varint", {}});
        }
        const std::uint64_t type = *k & 7;
        if (type > 5) {
            return std::unexpected(DecodeError{fmt::format("invalid wire type value: {}", type), {}});
        }
        const auto field = static_cast<std::uint32_t>(*k >> 3);
        if (field == 0) {
            return std::unexpected(DecodeError{"invalid tag value: 0", {}});
        }
        return Key{field, static_cast<std::uint8_t>(type)};
    }

    Result<std::span<const std::uint8_t>> delimited() {
        auto len = varint32();
        if (!len) {
            return std::unexpected(std::move(len.error()));
        }
        // Compared before p_ moves: adding an unchecked length could carry the pointer out of the
        // buffer.
        if (*len > remaining()) {
            return std::unexpected(DecodeError{"buffer underflow", {}});
        }
        std::span<const std::uint8_t> out(p_, static_cast<std::size_t>(*len));
        p_ += *len;
        return out;
    }

    Result<std::span<const std::uint8_t>> fixed(std::size_t n) {
        if (remaining() < n) {
            return std::unexpected(DecodeError{"buffer underflow", {}});
        }
        std::span<const std::uint8_t> out(p_, n);
        p_ += n;
        return out;
    }

    // Skips one unknown field of the given wire type.
    Result<void> skip(Key key, int depth) {
        // Each group inside a group is one more recursive call, so this bounds the stack. The
        // depth goes on from the message that holds the field, so messages and groups share the
        // limit.
        if (depth >= kRecursionLimit) {
            return fail("recursion limit reached");
        }
        switch (key.type) {
            case kVarint: {
                auto v = varint();
                return v ? Result<void>{} : std::unexpected(std::move(v.error()));
            }
            case kSixtyFourBit: {
                auto v = fixed(8);
                return v ? Result<void>{} : std::unexpected(std::move(v.error()));
            }
            case kThirtyTwoBit: {
                auto v = fixed(4);
                return v ? Result<void>{} : std::unexpected(std::move(v.error()));
            }
            case kLengthDelimited: {
                auto v = delimited();
                return v ? Result<void>{} : std::unexpected(std::move(v.error()));
            }
            // A group has no length: it runs until an end key with its own field number. Field 3
            // opens with 0x1B and closes with 0x1C. If the input ends first, key() fails.
            case kStartGroup:
                for (;;) {
                    auto inner = this->key();
                    if (!inner) {
                        return std::unexpected(std::move(inner.error()));
                    }
                    if (inner->type == kEndGroup) {
                        if (inner->field != key.field) {
                            return fail("unexpected end group tag");
                        }
                        return {};
                    }
                    if (auto r = skip(*inner, depth + 1); !r) {
                        return r;
                    }
                }
            // Only kEndGroup arrives here: an end key where no group is open.
            default:
                return fail("unexpected end group tag");
        }
    }

    // Reads a sub-message: `field` is called for every key until the end mark.
    template <typename OnField>
    Result<void> message(int depth, OnField&& on_field) {
        if (depth >= kRecursionLimit) {
            return fail("recursion limit reached");
        }
        auto len = varint32();
        if (!len) {
            return std::unexpected(std::move(len.error()));
        }
        if (*len > remaining()) {
            return fail("buffer underflow");
        }
        const std::uint8_t* limit = p_ + *len;
        while (p_ < limit) {
            if (auto r = field_loop_step(depth, on_field); !r) {
                return r;
            }
        }
        // Inner reads are bounded by end_, not by limit. With a length of 3 and a body whose one
        // field takes 6 bytes, p_ stops 3 bytes past limit and fails here.
        if (p_ != limit) {
            return fail("delimited length exceeded");
        }
        return {};
    }

    // Reads one key and dispatches it; unknown fields are skipped.
    template <typename OnField>
    Result<void> field_loop_step(int depth, OnField& on_field) {
        auto k = key();
        if (!k) {
            return std::unexpected(std::move(k.error()));
        }
        // The handler answers true when it has read the value and false for an unknown field. On
        // false it must not have moved the cursor, since skip starts at the value.
        auto handled = on_field(*k, depth);
        if (!handled) {
            return std::unexpected(std::move(handled.error()));
        }
        if (!*handled) {
            return skip(*k, depth);
        }
        return {};
    }

    [[nodiscard]] bool at_end() const { return p_ == end_; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// A known field with an unexpected wire type ends decoding; it isn't skipped as if unknown.
Result<void> expect_type(Cursor::Key k, std::uint8_t expected) {
    if (k.type != expected) {
        return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(k.type), wire_name(expected)));
    }
    return {};
}

// Field readers: each checks the wire type and stores the value.
Result<void> read_int32(Cursor& c, Cursor::Key k, std::int32_t& out) {
    if (auto r = expect_type(k, kVarint); !r) {
        return r;
    }
    auto v = c.varint();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    // Keeps the low 32 bits, which undoes the sign extension: ten bytes holding -1 give 0xffffffff
    // and so -1.
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    return {};
}

Result<void> read_int64(Cursor& c, Cursor::Key k, std::int64_t& out) {
    if (auto r = expect_type(k, kVarint); !r) {
        return r;
    }
    auto v = c.varint();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    out = static_cast<std::int64_t>(*v);
    return {};
}

Result<void> read_bool(Cursor& c, Cursor::Key k, bool& out) {
    std::int64_t v = 0;
    if (auto r = read_int64(c, k, v); !r) {
        return r;
    }
    out = v != 0;
    return {};
}

Result<void> read_bytes(Cursor& c, Cursor::Key k, std::vector<std::uint8_t>& out) {
    if (auto r = expect_type(k, kLengthDelimited); !r) {
        return r;
    }
    auto v = c.delimited();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    out.assign(v->begin(), v->end());
    return {};
}

Result<void> read_string(Cursor& c, Cursor::Key k, std::string& out) {
    if (auto r = expect_type(k, kLengthDelimited); !r) {
        return r;
    }
    auto v = c.delimited();
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    // Checked before the assignment, so out keeps its old value on failure. read_bytes has no such
    // check because a bytes field may hold anything.
    if (!qx::unicode::is_well_formed(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()))) {
        return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(v->begin(), v->end());
    return {};
}

// The type must fit sizeof(T): kThirtyTwoBit for four bytes, kSixtyFourBit for eight. The bytes
// are put together lowest first, which works whatever the byte order of the machine; for a float,
// 00 00 80 3F becomes 0x3F800000, which is 1.0.
template <typename T>
Result<void> read_fixed(Cursor& c, Cursor::Key k, std::uint8_t type, T& out) {
    if (auto r = expect_type(k, type); !r) {
        return r;
    }
    auto v = c.fixed(sizeof(T));
    if (!v) {
        return std::unexpected(std::move(v.error()));
    }
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    Bits bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits |= static_cast<Bits>((*v)[i]) << (8 * i);
    }
    out = std::bit_cast<T>(bits);
    return {};
}

// Handlers answer whether the field is known; a failure names the field.
using Handled = Result<bool>;

// Turns a reader's result into a handler's answer. Since each level calls this on its own way out,
// a nested error collects its path from the inside outwards.
Handled named(Result<void> r, std::string_view message, std::string_view field) {
    if (!r) {
        return std::unexpected(std::move(r.error()).at(message, field));
    }
    return true;
}

template <typename OnField>
Result<void> read_message(Cursor& c, Cursor::Key k, int depth, OnField&& on_field) {
    if (auto r = expect_type(k, kLengthDelimited); !r) {
        return r;
    }
    // The handler gets the raised depth as its second argument and must pass it on when it reads a
    // further sub-message, or the limit wouldn't count that level.
    return c.message(depth + 1, on_field);
}

Handled billing_item_field(Cursor& c, Cursor::Key k, BillingItem& item) {
    switch (k.field) {
        case 1: return named(read_string(c, k, item.unit), "BillingItem", "unit");
        case 2: return named(read_fixed(c, k, kThirtyTwoBit, item.quantity), "BillingItem", "quantity");
        default: return false;
    }
}

Handled billing_field(Cursor& c, Cursor::Key k, int depth, Billing& billing) {
    switch (k.field) {
        case 1: {
            // Items repeat, so each occurrence starts from a fresh item and is appended only once
            // it has been read completely.
            BillingItem item;
            auto r = read_message(c, k, depth, [&](Cursor::Key ik, int) { return billing_item_field(c, ik, item); });
            if (r) {
                billing.items.push_back(std::move(item));
            }
            return named(std::move(r), "Billing", "items");
        }
        case 2: return named(read_int64(c, k, billing.duration_msec), "Billing", "duration_msec");
        default: return false;
    }
}

Handled meta_field(Cursor& c, Cursor::Key k, int depth, ResponseMeta& meta) {
    switch (k.field) {
        case 1: return named(read_string(c, k, meta.session_id), "ResponseMeta", "session_id");
        case 2: return named(read_int32(c, k, meta.sequence), "ResponseMeta", "sequence");
        case 3: return named(read_int32(c, k, meta.status_code), "ResponseMeta", "status_code");
        case 4: return named(read_string(c, k, meta.message), "ResponseMeta", "message");
        case 5: {
            // Created before the body is read, so an empty billing message still counts as
            // present. A second one adds its items to those of the first.
            if (!meta.billing) {
                meta.billing.emplace();
            }
            return named(read_message(c, k, depth, [&](Cursor::Key bk, int d) { return billing_field(c, bk, d, *meta.billing); }),
                         "ResponseMeta", "billing");
        }
        default: return false;
    }
}

Handled response_field(Cursor& c, Cursor::Key k, int depth, TranslateResponse& r) {
    constexpr std::string_view m = "TranslateResponse";
    switch (k.field) {
        case 1: {
            // A repeated sub-message merges into the value read so far.
            if (!r.response_meta) {
                r.response_meta.emplace();
            }
            return named(read_message(c, k, depth, [&](Cursor::Key mk, int d) { return meta_field(c, mk, d, *r.response_meta); }),
                         m, "response_meta");
        }
        case 2: return named(read_int32(c, k, r.event), m, "event");
        case 3: return named(read_bytes(c, k, r.data), m, "data");
        case 4: return named(read_string(c, k, r.text), m, "text");
        case 5: return named(read_int32(c, k, r.start_time), m, "start_time");
        case 6: return named(read_int32(c, k, r.end_time), m, "end_time");
        case 7: return named(read_bool(c, k, r.spk_chg), m, "spk_chg");
        case 8: return named(read_int32(c, k, r.muted_duration_ms), m, "muted_duration_ms");
        case 9: return named(read_string(c, k, r.speaker_id), m, "speaker_id");
        case 10: {
            std::string value;
            auto res = read_string(c, k, value);
            if (res) {
                r.detected_language = std::move(value);
            }
            return named(std::move(res), m, "detected_language");
        }
        case 11: {
            double value = 0;
            auto res = read_fixed(c, k, kSixtyFourBit, value);
            if (res) {
                r.language_confidence = value;
            }
            return named(std::move(res), m, "language_confidence");
        }
        default: return false;
    }
}

// Joins the path in the order it was collected, so the innermost field comes first:
// "Billing.duration_msec: ResponseMeta.billing: TranslateResponse.response_meta: invalid varint"
// after the fixed opening.
std::string describe(const DecodeError& e) {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : e.path) {
        out += fmt::format("{}.{}: ", message, field);
    }
    out += e.reason;
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_translate_request(const TranslateRequest& request) {
    // Both passes must see the same request: a change between them would make the reserved size
    // wrong. A request with nothing set gives an empty vector.
    Counter counter;
    write_request(counter, request);
    std::vector<std::uint8_t> out;
    out.reserve(counter.size);
    Writer writer{out};
    write_request(writer, request);
    return out;
}

std::expected<TranslateResponse, std::string> decode_translate_response(std::span<const std::uint8_t> bytes) {
    TranslateResponse response;
    Cursor cursor(bytes);
    auto on_field = [&](Cursor::Key k, int depth) { return response_field(cursor, k, depth, response); };
    // The outermost message has no length of its own and ends with the input. Empty input gives a
    // default response; on an error the partly filled response is dropped.
    while (!cursor.at_end()) {
        if (auto r = cursor.field_loop_step(0, on_field); !r) {
            return std::unexpected(describe(r.error()));
        }
    }
    return response;
}

}  // namespace qx::providers::seed
