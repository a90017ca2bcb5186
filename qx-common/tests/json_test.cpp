/*
 * Exercises the JSON reading and writing helpers mainly through tables of input text and expected
 * text. A strict parse gives either a tree or an error string; Reader and the free read function
 * then turn tree values into C++ types, and dump turns a tree back into compact text for
 * comparison. The later tests cover the nesting limit, which the plain, ordered and positioned
 * parsers report at the same place, and the lenient parser, which repairs or drops what the strict
 * ones refuse. Error wording is compared in full in most tables, so changing a message means
 * changing the rows here too.
 */
#include "qx/json.hpp"
#include "qx/json_positioned.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using qx::json::Reader;

struct ParseCase {
    const char* text;
    const char* error;  // nullptr: parses; else a part of the error text
};

TEST(JsonParseTest, StrictParsing) {
    const ParseCase cases[] = {
        {R"({"a":1,"b":2})", nullptr},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":1,"c":[1,2],"b":true}})", "duplicate field `b`"},
        {R"([{"a":1},{"a":1}])", nullptr},          // same key in different objects
        {R"({"a":{"a":{"a":1}}})", nullptr},
        {R"({"a":1,"A":2})", nullptr},               // keys are matched exactly
        {R"({"a":1,})", "parse error"},
        {R"({"a":1} x)", "parse error"},             // trailing content
        {"{\"a\":\"\xff\"}", "parse error"},         // ill-formed UTF-8
        {"", "parse error"},
        {R"("\ud800")", "parse error"},              // lone surrogate escape
    };
    for (const auto& c : cases) {
        // Every row runs through the same checks, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        const auto plain = qx::json::parse(c.text);
        const auto ordered = qx::json::parse_ordered(c.text);
        if (c.error == nullptr) {
            // The streamed operand is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(plain.has_value()) << plain.error();
            EXPECT_TRUE(ordered.has_value()) << ordered.error();
        } else {
            // These two stop the test on failure, because error() below may only be asked of a
            // result that holds no value.
            ASSERT_FALSE(plain.has_value());
            ASSERT_FALSE(ordered.has_value());
            EXPECT_NE(plain.error().find(c.error), std::string::npos) << plain.error();
            EXPECT_NE(ordered.error().find(c.error), std::string::npos) << ordered.error();
        }
    }
}

TEST(JsonParseTest, OrderedKeepsDocumentOrderAndNestingIsBuilt) {
    const auto v = qx::json::parse_ordered(R"({"z":1,"a":[1,{"k":"v"}],"m":null})");
    ASSERT_TRUE(v.has_value());
    // The ordered tree writes its keys back as they came, z, a, m, so the output equals the input
    // byte for byte.
    EXPECT_EQ(qx::json::dump(*v), R"({"z":1,"a":[1,{"k":"v"}],"m":null})");
    const auto p = qx::json::parse(R"({"z":1,"a":[1,{"k":"v"}],"m":null})");
    ASSERT_TRUE(p.has_value());
    // The plain tree keeps its keys sorted, so the same input comes back as a, m, z. Array
    // elements keep their places in both trees.
    EXPECT_EQ(qx::json::dump(*p), R"({"a":[1,{"k":"v"}],"m":null,"z":1})");
}

// Reads field "x" of the document as T: the value as text, or "error: <text>".
template <class T>
std::string read_x(const char* doc) {
    const auto v = qx::json::parse(doc);
    if (!v) return "parse: " + v.error();
    Reader r(*v);
    // A failed get does not throw or return a status: it yields a default value and leaves the
    // fault in the reader. The value therefore means nothing until error() has been checked on the
    // next line.
    const T x = r.get<T>("x");
    if (auto e = r.error()) return "error: " + *e;
    if constexpr (std::is_same_v<T, std::string>) {
        return x;
    } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
        // The 8-bit integer types are usually character types. Widening to int makes the result
        // digits, so 255 reads as "255" whatever a formatter does with characters.
        return std::to_string(static_cast<int>(x));
    } else {
        // fmt prints the shortest text that gives the same value back, without adding a fraction:
        // the float 0.1 gives "0.1", and 3 read as a float gives "3", not "3.0".
        return fmt::format("{}", x);
    }
}

struct ReadCase {
    // A pointer to one instantiation of read_x. All of them share this signature whatever T is,
    // which lets rows for different types sit in one array.
    std::string (*read)(const char*);
    const char* doc;
    const char* want;
};

TEST(JsonReaderTest, FieldTable) {
    // Integer rows pair the last value that fits with the first that does not, such as 255 and 256
    // for u8. The kind of error depends on how the parser stored the number: 9223372036854775808
    // (2^63) still fits an unsigned 64-bit integer, so i64 reports a bad value, while
    // 18446744073709551616 (2^64) fits no integer, is stored as floating point, and u64 reports a
    // bad type. 1e39 has the right type for f32 but lies beyond its largest value, about 3.4e38.
    const ReadCase cases[] = {
        {read_x<std::uint8_t>, R"({"x":255})", "255"},
        {read_x<std::uint8_t>, R"({"x":256})", "error: invalid value: integer `256`, expected u8"},
        {read_x<std::uint8_t>, R"({"x":-1})", "error: invalid value: integer `-1`, expected u8"},
        {read_x<std::uint8_t>, R"({"x":1.0})", "error: invalid type: floating point `1.0`, expected u8"},
        {read_x<std::uint8_t>, R"({"x":"1"})", "error: invalid type: string \"1\", expected u8"},
        {read_x<std::int8_t>, R"({"x":-128})", "-128"},
        {read_x<std::int8_t>, R"({"x":-129})", "error: invalid value: integer `-129`, expected i8"},
        {read_x<std::int8_t>, R"({"x":128})", "error: invalid value: integer `128`, expected i8"},
        {read_x<std::int16_t>, R"({"x":32767})", "32767"},
        {read_x<std::int16_t>, R"({"x":32768})", "error: invalid value: integer `32768`, expected i16"},
        {read_x<std::uint16_t>, R"({"x":65535})", "65535"},
        {read_x<std::uint16_t>, R"({"x":65536})", "error: invalid value: integer `65536`, expected u16"},
        {read_x<std::int32_t>, R"({"x":-2147483648})", "-2147483648"},
        {read_x<std::int32_t>, R"({"x":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
        {read_x<std::uint32_t>, R"({"x":4294967295})", "4294967295"},
        {read_x<std::uint32_t>, R"({"x":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
        {read_x<std::int64_t>, R"({"x":-9223372036854775808})", "-9223372036854775808"},
        {read_x<std::int64_t>, R"({"x":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {read_x<std::uint64_t>, R"({"x":18446744073709551615})", "18446744073709551615"},
        {read_x<std::uint64_t>, R"({"x":-1})", "error: invalid value: integer `-1`, expected u64"},
        {read_x<std::uint64_t>, R"({"x":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {read_x<std::uint32_t>, R"({"y":1})", "error: missing field `x`"},
        {read_x<std::string>, R"({"x":"a\"b"})", "a\"b"},
        {read_x<std::string>, R"({"x":null})", "error: invalid type: null, expected a string"},
        {read_x<std::string>, R"({"x":5})", "error: invalid type: integer `5`, expected a string"},
        {read_x<std::string>, R"({})", "error: missing field `x`"},
        {read_x<bool>, R"({"x":true})", "true"},
        {read_x<bool>, R"({"x":0})", "error: invalid type: integer `0`, expected a boolean"},
        {read_x<float>, R"({"x":0.1})", "0.1"},
        {read_x<float>, R"({"x":3})", "3"},
        {read_x<float>, R"({"x":1e39})", "error: invalid value: floating point `1e+39`, expected f32"},
        {read_x<double>, R"({"x":1e300})", "1e+300"},
        {read_x<double>, R"({"x":"1"})", "error: invalid type: string \"1\", expected f64"},
        {read_x<std::string>, R"([1])", "error: invalid type: sequence, expected struct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(c.read(c.doc), c.want);
    }
}

TEST(JsonReaderTest, OptionalFieldsAndFirstErrorWins) {
    const auto v = qx::json::parse(R"({"a":null,"b":"x","n":300,"extra":[1]})");
    ASSERT_TRUE(v.has_value());
    Reader r(*v);
    // For opt, a null and an absent field both give no value, and neither counts as an error; ok()
    // below confirms that.
    EXPECT_EQ(r.opt<std::string>("a"), std::nullopt);
    EXPECT_EQ(r.opt<std::string>("absent"), std::nullopt);
    EXPECT_EQ(r.opt<std::string>("b"), "x");
    EXPECT_EQ(r.get_or<bool>("absent", true), true);
    // has asks only whether the key is there, so a field holding null still counts as present,
    // although opt gives nothing for it.
    EXPECT_TRUE(r.has("a"));
    EXPECT_FALSE(r.has("absent"));
    EXPECT_TRUE(r.ok());
    // 300 is above 255, so this read records the reader's first error and returns the default 0 in
    // place of a truncated 44.
    EXPECT_EQ(r.get<std::uint8_t>("n"), 0);
    (void)r.get<std::string>("missing");  // a later fault does not replace the first
    EXPECT_EQ(r.error(), "invalid value: integer `300`, expected u8");
    // The same call gave "x" further up. Once an error is held the reader stops giving out values,
    // so code can read all its fields in a row and check error() once at the end.
    EXPECT_EQ(r.opt<std::string>("b"), std::nullopt);  // reads after an error give defaults
}

TEST(JsonReaderTest, ValueReaderForArrayElements) {
    const auto v = qx::json::parse(R"([1,256])");
    ASSERT_TRUE(v.has_value());
    // The free read function takes a bare value and has no field name to look up. It returns the
    // value or the error directly, without a reader that remembers faults.
    EXPECT_EQ(qx::json::read<std::uint8_t>((*v)[0]), 1);
    EXPECT_EQ(qx::json::read<std::uint8_t>((*v)[1]).error(), "invalid value: integer `256`, expected u8");
}

// Values built in code hold non-negative numbers as signed integers; the range check
// must not depend on how the number was stored.
TEST(JsonReaderTest, RangeOfSignedStoredIntegers) {
    // The parser stores 256 as unsigned, but an int passed to the json constructor is stored as
    // signed. A check that looked only at unsigned storage would miss this value.
    EXPECT_EQ(qx::json::read<std::uint8_t>(nlohmann::json(256)).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(qx::json::read<std::uint32_t>(nlohmann::json(std::int64_t{4294967296})).error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(qx::json::read<std::uint8_t>(nlohmann::json(255)), 255);
}

TEST(JsonReaderTest, UnknownVariantText) {
    // The wording depends on the number of choices: one stands alone, two are joined by "or", and
    // three are listed after "one of". The given order is kept, and "Off" does not match "off".
    EXPECT_EQ(qx::json::unknown_variant("Off", {"off", "pushToTalk", "continuous"}),
              "unknown variant `Off`, expected one of `off`, `pushToTalk`, `continuous`");
    EXPECT_EQ(qx::json::unknown_variant("x", {"team", "personal"}), "unknown variant `x`, expected `team` or `personal`");
    EXPECT_EQ(qx::json::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
}

struct WriteCase {
    // The ordered type keeps keys as inserted, so the first row expects code, b, a and would fail
    // if keys were sorted.
    nlohmann::ordered_json value;
    const char* want;
};

TEST(JsonWriterTest, CompactOrderedAndEscapes) {
    const WriteCase cases[] = {
        {nlohmann::ordered_json{{"code", "x"}, {"b", 1}, {"a", nullptr}}, R"({"code":"x","b":1,"a":null})"},
        {nlohmann::ordered_json::array({1, "two", true, nlohmann::ordered_json::object()}), R"([1,"two",true,{}])"},
        {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"é€😀", "\"é€😀\""},                          // non-ASCII as it is
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},        // ill-formed UTF-8 becomes U+FFFD
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qx::json::dump(c.value), c.want);
    }
}

TEST(JsonWriterTest, Float32ShortestText) {
    const struct {
        float value;
        const char* want;
    } cases[] = {
        {0.1f, "0.1"},
        {0.3f, "0.3"},
        {3.0f, "3.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {1.5e-7f, "1.5e-07"},
        {1e20f, "1e+20"},
        {3.4028235e38f, "3.4028235e+38"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // A plain float stored in a json value is widened to double, and 0.1f would then print as
        // 0.10000000149011612. Going through f32 keeps the short text that is enough to identify
        // the float.
        nlohmann::ordered_json j = qx::json::f32(c.value);
        EXPECT_EQ(qx::json::dump(j), c.want);
        // NaN and infinity have no JSON number form and were written as null, so there is no
        // number to read back for them.
        if (std::isfinite(c.value)) {
            // Reading the text back gives the same float.
            const auto back = qx::json::parse(qx::json::dump(j));
            ASSERT_TRUE(back.has_value());
            // Equality treats -0.0 and 0.0 as the same, so the sign of zero is covered by the text
            // comparison above, not by this line.
            EXPECT_EQ(qx::json::read<float>(*back).value(), c.value);
        }
    }
}

}  // namespace

// Nesting: kMaxDepth levels parse; one more is a parse error placed at the bracket that
// opens it, however deep the rest goes (the parser, and anything walking its result,
// would otherwise run out of stack). Strings holding brackets do not count.
namespace {

// `depth` copies of `open`, then `inner`, then `depth` copies of `close`.
std::string nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner = "") {
    std::string text;
    // The final size is known, and reserving it avoids repeated growth for depths of a million.
    // For example, depth 2 with "[", "]" and inner "0" gives "[[0]]".
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonParseTest, NestingBeyondTheLimitIsAParseErrorAtTheBracket) {
    using qx::json::kMaxDepth;
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    };
    const std::string too_deep = fmt::format("nesting deeper than {} levels", kMaxDepth);
    std::vector<Case> cases = {
        {nested(kMaxDepth, "[", "]"), ""},
        {"[" + nested(kMaxDepth - 1, "{\"k\":", "}", "0") + "]", ""},
        {nested(kMaxDepth + 1, "[", "]"), fmt::format("parse error at line 1, column {}: {}", kMaxDepth + 1, too_deep)},
        {nested(10'000, "{\"[\":", "}"), fmt::format("parse error at line 1, column {}: {}", 5 * kMaxDepth + 1, too_deep)},
        {"[\"[[\\\"[\",\n" + nested(1'000'000, "[", "]") + "]",
         fmt::format("parse error at line 2, column {}: {}", kMaxDepth, too_deep)},
    };
    for (const auto& c : cases) {
        // Some texts are two million characters long, so only the start goes into the trace.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto plain = qx::json::parse(c.text);
        auto ordered = qx::json::parse_ordered(c.text);
        auto positioned = qx::json::PositionedDocument::parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(plain.has_value()) << plain.error();
            ASSERT_TRUE(ordered.has_value()) << ordered.error();
            ASSERT_TRUE(positioned.has_value()) << positioned.error();
            // These inputs are compact and have one key per object, so key sorting cannot change
            // them and the output must equal the input.
            EXPECT_EQ(qx::json::dump(*plain), c.text);
            EXPECT_EQ(qx::json::dump(positioned->root()), c.text);
            continue;
        }
        ASSERT_FALSE(plain.has_value());
        ASSERT_FALSE(ordered.has_value());
        ASSERT_FALSE(positioned.has_value());
        // The plain and ordered parsers put the library's exception prefix before the message; the
        // positioned parser gives the message alone. Position and wording after the prefix must
        // agree.
        EXPECT_EQ(plain.error(), "[json.exception.parse_error.101] " + c.error);
        EXPECT_EQ(ordered.error(), plain.error());
        EXPECT_EQ(positioned.error(), c.error);  // worded as its syntax errors are
    }
}

}  // namespace

// The lenient reader: what the strict one refuses for a value (ill-formed UTF-8, a key
// given twice, nesting past the limit) reads around it; text that is no JSON value
// stays an error.
namespace {

TEST(JsonParseTest, LenientReadsWhatTheStrictReaderRefusesForAValue) {
    using qx::json::kMaxDepth;
    struct Case {
        std::string text;
        std::string want;  // the compact text read; empty: an error
    };
    // A repeated key takes its later value, and a truncated sequence such as \xe2\x82 becomes a
    // single U+FFFD. In the depth rows the outer object is level 1, so kMaxDepth - 2 arrays plus
    // the one in "[null]" reach exactly kMaxDepth, and null stands where the next level opened.
    // The part passed over is still scanned properly: "]]]]" inside a string closes nothing, and a
    // missing bracket makes the whole text an error.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[true,null]})", R"({"a":1,"b":[true,null]})"},
        {"{\"a\":\"x\xffy\",\"b\":1}", "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}"},
        {"{\"a\xc3\":\"\xe2\x82\"}", "{\"a\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"x":{"b":1,"b":{"c":true}}})", R"({"x":{"b":{"c":true}}})"},
        // One level too deep reads as null there; the levels above are kept.
        {"{\"a\":" + nested(kMaxDepth, "[", "]") + ",\"b\":1}",
         "{\"a\":" + nested(kMaxDepth - 2, "[", "]", "[null]") + ",\"b\":1}"},
        {"{\"a\":" + nested(1'000'000, "{\"k\":", "}", "\"v\"") + ",\"b\":[1]}",
         "{\"a\":" + nested(kMaxDepth - 1, "{\"k\":", "}", "null") + ",\"b\":[1]}"},
        {"{\"a\":" + nested(kMaxDepth + 5, "[", "]", R"("]]]]",{"x":1,"x":2})") + "}",
         "{\"a\":" + nested(kMaxDepth - 2, "[", "]", "[null]") + "}"},
        // Still no JSON value.
        {"", ""},
        {"{", ""},
        {R"({"a":1} x)", ""},
        {"\xEF\xBB\xBF{}", ""},
        {"{\"a\":" + nested(kMaxDepth + 5, "[", "]").substr(1) + "}", ""},  // unbalanced
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto read = qx::json::parse_lenient(c.text);
        if (c.want.empty()) {
            EXPECT_FALSE(read.has_value()) << qx::json::dump(*read);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(qx::json::dump(*read), c.want);
    }
}

TEST(JsonReaderTest, ErrorTextsQuoteAtMostTheFirstCharactersOfAValue) {
    const std::string word(100'000, 'w');
    // The limit is followed by an ellipsis, which is added on top of kShownChars, not counted
    // within it.
    const std::string first = std::string(qx::json::kShownChars, 'w') + "\u2026";
    EXPECT_EQ(qx::json::unknown_variant(word, {"a"}), "unknown variant `" + first + "`, expected `a`");
    EXPECT_EQ(qx::json::read<bool>(nlohmann::json(word)).error(),
              "invalid type: string \"" + first + "\", expected a boolean");
    // Cut on a character boundary: 63 ASCII characters, then two-byte ones.
    std::string mixed(qx::json::kShownChars - 1, 'a');
    for (int i = 0; i < 10; ++i) mixed += "\xC3\xA9";
    // The limit counts characters, not bytes: the first two-byte character is the last one that
    // fits and is kept whole, and the other nine are replaced by the ellipsis.
    EXPECT_EQ(qx::json::shown(mixed), std::string(qx::json::kShownChars - 1, 'a') + "\xC3\xA9\u2026");
    EXPECT_EQ(qx::json::shown("short"), "short");
    // A text of exactly the limit is complete, so it gets no ellipsis.
    EXPECT_EQ(qx::json::shown(std::string(qx::json::kShownChars, 'x')), std::string(qx::json::kShownChars, 'x'));
    EXPECT_EQ(qx::json::shown("abcdef", 3), "abc\u2026");
}

}  // namespace
