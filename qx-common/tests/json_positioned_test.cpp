/*
 * Tests a JSON document that remembers where its values stand, and the reader that reports faults
 * by line and column. Syntax errors and stray bytes around the value are compared with the strict
 * and ordered parsers, which must accept and refuse the same texts. The other tests read fields,
 * let faults pile up without stopping, and then look at the one that was kept. A nested reader
 * reports into the reader it was made from, so the outermost one is asked for the error.
 */
#include "qx/json_positioned.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qx/json.hpp"

namespace {

using qx::json::PositionedDocument;
using qx::json::PositionedReader;

TEST(JsonPositionedTest, SyntaxErrorsUseTheLibrarysPosition) {
    // In turn: no text, a bare word, a trailing comma, a second value, and a byte that is not
    // valid UTF-8.
    const std::string texts[] = {"", "not json", R"({"a":1,})", R"({"a":1} {"a":1})", "{\"a\":\"\xff\"}"};
    for (const std::string& text : texts) {
        auto doc = PositionedDocument::parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_TRUE(doc.error().starts_with("parse error at line 1, column ")) << doc.error();
    }
    // Line breaks and tabs after the value are white space and do not count as a second value.
    EXPECT_TRUE(PositionedDocument::parse(" {\"a\":1}\r\n\t ").has_value());
}

TEST(JsonPositionedTest, OnlyWhiteSpaceMayStandAroundTheValueInEitherReader) {
    // A byte-order mark is no white space: the JSON library would skip it unasked. The
    // strict reader and the positioned one agree on every text, error included.
    struct Case {
        std::string text;
        bool ok;
    };
    // Inside a string the mark is ordinary content, so that case is accepted. Texts that hold a
    // NUL are given with a length, since a plain literal would end at the first one.
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"a\":1}", false},  {"\xEF\xBB\xBF[\"type\"]", false}, {" \xEF\xBB\xBF{\"a\":1}", false},
        {"\xEF\xBB\xBF", false},           {"{\"a\":1}\xEF\xBB\xBF", false},     {"\xEF\xBB{\"a\":1}", false},
        {" {\"a\":1}\r\n\t ", true},       {"[\"\xEF\xBB\xBF\"]", true},
        // Two marks, one in the middle, and the marks of UTF-16 and UTF-32.
        {"\xEF\xBB\xBF\xEF\xBB\xBF[1]", false}, {"[1,\xEF\xBB\xBF 2]", false},
        {"\xFE\xFF[1]", false},           {"\xFF\xFE[1]", false},
        {std::string("\x00\x00\xFE\xFF[1]", 7), false}, {std::string("\xFF\xFE\x00\x00[1]", 7), false},
        // Nothing at all, and a mark cut short.
        {"", false}, {"\xEF", false}, {"\xEF\xBB", false}, {" \xEF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = PositionedDocument::parse(c.text);
        auto strict = qx::json::parse(c.text);
        auto ordered = qx::json::parse_ordered(c.text);
        // These must be ASSERTs: the code below takes either the value or the error, and only the
        // matching one exists.
        ASSERT_EQ(doc.has_value(), c.ok);
        ASSERT_EQ(strict.has_value(), c.ok);
        ASSERT_EQ(ordered.has_value(), c.ok);
        // Only a complete mark at the very first byte is held to this exact wording. Texts with a
        // leading space or a shortened mark just need the common prefix checked below.
        if (c.text.starts_with("\xEF\xBB\xBF")) {
            EXPECT_EQ(doc.error(),
                      "parse error at line 1, column 1: syntax error while parsing value - a byte-order mark is not white space");
        }
        if (c.ok) {
            EXPECT_EQ(doc->root(), *strict);
            continue;
        }
        // The same syntax error; the strict reader keeps the library's prefix.
        EXPECT_TRUE(doc.error().starts_with("parse error at line 1, column ")) << doc.error();
        // Exact equality, so the message and the position must agree as well as the refusal.
        EXPECT_EQ(strict.error(), "[json.exception.parse_error.101] " + doc.error());
        EXPECT_EQ(ordered.error(), strict.error());
    }
}

// Bytes other than white space before or after the value (a NUL and what follows it
// included) are syntax errors, in both readers alike.
TEST(JsonPositionedTest, NoOtherByteMayStandAroundTheValueNotEvenANul) {
    // Some literals are split in two because a hex escape takes in every hex digit after it:
    // "\xBF" followed directly by 1 would be read as one escape. Form feed, vertical tab, U+00A0
    // and U+2028 are listed because other definitions of white space include them, while JSON
    // allows only space, tab, line feed and carriage return.
    const std::string cases[] = {
        std::string("\x00[1]", 4), std::string("[1]\x00", 4), std::string("[1]\x00\x00", 5), std::string("{\"type\":\"a\"}\x00{\"type\":\"b\"} junk", 30),
        "\f[1]", "\v[1]", "[1]\f", "\xC2\xA0[1]", "[1]\xC2\xA0", "\xE2\x80\xA8[1]",
        "\xEF\xBB\xBF \xEF\xBB\xBF[1]", "\x1A[1]", "[1]\x1A", "\xEF\xBB\xBF",
        std::string("\xFE\xFF\x00[\x00" "1\x00]", 8), std::string("\xEF\xBB\xBF\x00", 4),
        "\xEF\xBB\xBF" "1", "\xEF\xBB\xBF\"s\"", "\xEF\xBB\xBFnull", "\xEF\xBB\xBF ",
    };
    for (const std::string& text : cases) {
        // PrintToString escapes the control bytes, so a failure message stays readable.
        SCOPED_TRACE(::testing::PrintToString(text));
        auto doc = PositionedDocument::parse(text);
        auto strict = qx::json::parse(text);
        auto ordered = qx::json::parse_ordered(text);
        // Agreement is asserted before the refusal itself, because the error comparison below
        // needs both results to be errors.
        ASSERT_EQ(doc.has_value(), strict.has_value());
        ASSERT_EQ(ordered.has_value(), strict.has_value());
        EXPECT_FALSE(strict.has_value());
        if (!strict) {
            EXPECT_EQ(strict.error(), "[json.exception.parse_error.101] " + doc.error());
        }
    }
}

TEST(JsonPositionedTest, ReadsFieldsLikeTheSharedReader) {
    // "extra" is never asked for, and the final check shows that an unread field is no fault.
    const std::string text = R"({"s":"x","n":7,"z":null,"o":{"k":true},"extra":[1,{"q":2}]})";
    auto doc = PositionedDocument::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    PositionedReader r(*doc);
    EXPECT_EQ(r.get<std::string>("s"), "x");
    EXPECT_EQ(r.get<std::uint8_t>("n"), 7);
    // For an optional field, null and absence give the same result; the same holds for opt_record
    // below.
    EXPECT_EQ(r.opt<std::string>("z"), std::nullopt);
    EXPECT_EQ(r.opt<std::string>("absent"), std::nullopt);
    EXPECT_EQ(r.get_or_default<std::string>("absent"), "");
    PositionedReader o = r.record("o", "struct O");
    EXPECT_TRUE(o.get<bool>("k"));
    EXPECT_FALSE(r.opt_record("z", "struct Z").has_value());
    EXPECT_FALSE(r.opt_record("absent", "struct Z").has_value());
    // The optional reads of null and absent fields above must not have left a fault behind.
    EXPECT_EQ(r.error(), std::nullopt);
}

// An empty fault means that the text must be read without one.
struct FaultCase {
    std::string text;
    std::string fault;
};

// Reads {"a": <u8>, "b": <optional string>, "c": <optional record {"d": <required string>}>}.
std::optional<std::string> read_abc(const std::string& text) {
    auto doc = PositionedDocument::parse(text);
    // Without a document there is no reader to hold a fault, so the syntax error is returned
    // directly.
    if (!doc) return doc.error();
    // The second argument is the name that appears after "expected" when the value is not an
    // object.
    PositionedReader r(*doc, "struct Abc");
    (void)r.get<std::uint8_t>("a");
    (void)r.opt<std::string>("b");
    // "d" is required only once "c" is there as a record; a null or absent "c" skips it.
    if (auto c = r.opt_record("c", "struct C")) (void)c->get<std::string>("d");
    // A fault in "c" shows up here too, since the nested reader shares the fault of r.
    return r.error();
}

TEST(JsonPositionedTest, FaultsNameWhereTheyAre) {
    // A value of the wrong kind is placed at its last character: in {"a":300} the number fills
    // columns 6 to 8, giving 8. A missing field is placed at the closing brace of its object, and
    // a duplicate at the closing quote of the repeated key. "First" means first in reading order:
    // {"c":{"d":1}} reports the missing "a" because "a" is read before "c", though the bad "d"
    // stands earlier in the text.
    const FaultCase cases[] = {
        {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
        {R"({"a":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"},
        {R"({"a":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 8"},
        {R"({"a":7})", ""},
        {"7", "invalid type: integer `7`, expected struct Abc at line 1 column 1"},
        {"[1, 2]  \n", "invalid type: sequence, expected struct Abc at line 1 column 6"},
        {R"({"a":1,"b":null,"b":"y"})", "duplicate field `b` at line 1 column 19"},
        {"{\"a\":1,\n  \"b\": 5}", "invalid type: integer `5`, expected a string at line 2 column 8"},
        {"{\"a\":1,\n\"c\":{\"e\":1}\n}", "missing field `d` at line 2 column 11"},
        {R"({"a":1,"c":[]})", "invalid type: sequence, expected struct C at line 1 column 13"},
        {R"({"a":1,"c":{"d":"x","d":"y"}})", "duplicate field `d` at line 1 column 23"},
        {R"({"a":1,"c":{"d":"x"},"a":2})", "duplicate field `a` at line 1 column 24"},
        // Keys the reader does not use may repeat, at any depth.
        {R"({"x":1,"x":2,"a":1,"c":{"d":"x","y":[],"y":{}},"z":{"q":1,"q":2}})", ""},
        // The first fault is kept.
        {R"({"c":{"d":1}})", "missing field `a` at line 1 column 13"},
        {R"({"a":1,"b":2,"c":{"d":1}})", "invalid type: integer `2`, expected a string at line 1 column 12"},
    };
    for (const FaultCase& c : cases) {
        const auto fault = read_abc(c.text);
        EXPECT_EQ(fault.value_or(""), c.fault) << c.text;
    }
}

TEST(JsonPositionedTest, ElementsAndCallerFaultsArePlaced) {
    const std::string text = "[ {\"id\":1},\n \"x\" , 25 ]";
    auto doc = PositionedDocument::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    const auto& array = doc->root();
    // Ends are byte offsets just past the last character. The object fills offsets 2 to 9, so its
    // end is 10; the line break counts as one byte, which puts the end of "x" at 16.
    EXPECT_EQ(doc->element_end(array, 0), 10u);
    EXPECT_EQ(doc->element_end(array, 1), 16u);
    EXPECT_EQ(doc->element_end(array, 2), 21u);
    EXPECT_EQ(doc->end_of(array), 23u);
    EXPECT_EQ(doc->root_end(), 23u);

    // A nested reader over an element shares the fault of the reader it was made from.
    auto holder_doc = PositionedDocument::parse(R"({"list":[{"id":"a"},"b"]})");
    ASSERT_TRUE(holder_doc);
    PositionedReader holder(*holder_doc);
    const auto* list = holder.field("list");
    ASSERT_NE(list, nullptr);
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The element's end is passed in so that a fault about the element as a whole has a place.
        // The second element is a string at columns 21 to 23, hence the column 23 expected below.
        PositionedReader item(holder, (*list)[i], holder_doc->element_end(*list, i), "struct Item");
        (void)item.get<std::string>("id");
    }
    EXPECT_EQ(holder.error(), "invalid type: string \"b\", expected struct Item at line 1 column 23");

    // A second reader on the same document starts without a fault, so the one kept by holder does
    // not carry over.
    PositionedReader other(*holder_doc);
    other.fail_value("list", "bad list");
    // Comes after a fault is already held, so it must change nothing. The fault kept is the one
    // placed at the end of the list, column 24.
    other.fail("later", 0);
    EXPECT_EQ(other.error(), "bad list at line 1 column 24");
}

TEST(JsonPositionedTest, DocumentOutlivesMoves) {
    const std::string text = R"({"a":{"b":1,"b":2}})";
    auto parsed = PositionedDocument::parse(text);
    ASSERT_TRUE(parsed);
    // The reader is made after the move, so the key positions and the record of duplicates must
    // have moved along with the values.
    PositionedDocument doc = std::move(*parsed);
    PositionedReader r(doc);
    PositionedReader a = r.record("a", "struct A");
    (void)a.get<int>("b");
    // The second "b" fills columns 13 to 15, and the fault from the nested reader is read through
    // r.
    EXPECT_EQ(r.error(), "duplicate field `b` at line 1 column 15");
}

}  // namespace
