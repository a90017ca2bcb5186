#include "qx/model/segment.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

Segment bare_segment() {
    Segment s;
    s.id = "them-1";
    s.stream = Channel::Them;
    s.target_lang = Language::Zh;
    s.source_text = "hello";
    s.target_text = "你好";
    s.start_ms = 120;
    return s;
}

TEST(SegmentJson, WritesAllThirteenKeysWithNulls) {
    EXPECT_EQ(bare_segment().to_json(),
              R"({"id":"them-1","stream":"them","speaker":null,"sourceLang":null,"targetLang":"zh",)"
              R"("sourceText":"hello","targetText":"你好","polishedTarget":null,"stability":"partial",)"
              R"("startMs":120,"endMs":null,"glossaryHits":[],"spoken":false})");
}

TEST(SegmentJson, FullSegmentRoundTrips) {
    Segment s = bare_segment();
    s.id = "me-7";
    s.stream = Channel::Me;
    s.speaker = Speaker{"v1", std::nullopt};
    s.source_lang = Language::En;
    s.polished_target = "您好";
    s.stability = Stability::Final;
    s.end_ms = 18446744073709551615ULL;
    s.glossary_hits = {GlossaryHit{"t1", 0, 2}, GlossaryHit{"t2", 3, 4294967295U}};
    s.spoken = true;
    const std::string text = s.to_json();
    EXPECT_NE(text.find(R"("speaker":{"id":"v1","label":null})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("glossaryHits":[{"termId":"t1","start":0,"end":2},)"), std::string::npos) << text;
    auto back = Segment::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
    // Null-written optionals read back as absent too.
    auto bare = Segment::parse(bare_segment().to_json());
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_EQ(*bare, bare_segment());
}

TEST(SegmentJson, EscapesControlCharactersOnly) {
    Segment s = bare_segment();
    s.source_text = "a\tb\"c\\d/é\x01\x7f中";
    const std::string text = s.to_json();
    EXPECT_NE(text.find(R"("sourceText":"a\tb\"c\\d/é\u0001)" "\x7f" R"(中")"), std::string::npos) << text;
}

TEST(SegmentJson, OptionalKeysMayBeMissingAndUnknownKeysAreDropped) {
    auto s = Segment::parse(
        R"( {"future":{"x":1},"id":"them-1","stream":"them","targetLang":"zh","sourceText":"hello",)"
        R"("targetText":"你好","stability":"partial","startMs":120,"glossaryHits":[],"spoken":false} )");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, bare_segment());
    EXPECT_EQ(s->to_json(), bare_segment().to_json());
}

TEST(SegmentJson, RejectsBadDocuments) {
    const std::string good = bare_segment().to_json();
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string error_part;
    };
    const Case cases[] = {
        {replace(R"(,"spoken":false)", ""), "missing field `spoken`"},
        {replace(R"("id":"them-1")", R"("id":"them-1","id":"x")"), "duplicate field `id`"},
        {replace(R"("sourceLang":null)", R"("sourceLang":"auto")"), "auto"},
        {replace(R"("targetLang":"zh")", R"("targetLang":"ZH")"), "ZH"},
        {replace(R"("stream":"them")", R"("stream":"both")"), "both"},
        {replace(R"("startMs":120)", R"("startMs":-1)"), "expected u64"},
        {replace(R"("startMs":120)", R"("startMs":"120")"), "expected u64"},
        {replace(R"("glossaryHits":[])", R"("glossaryHits":[{"termId":"t","start":4294967296,"end":1}])"),
         "glossaryHits"},
        {good + "x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = Segment::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
}

TEST(SegmentJson, EnumerationWordsMayComeAsUnitObjects) {
    std::string t = bare_segment().to_json();
    t.replace(t.find(R"("stream":"them")"), 15, R"("stream":{"me":null})");
    auto s = Segment::parse(t);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->stream, Channel::Me);
}

TEST(GlossaryHits, ListReaderRejectsTrailingText) {
    auto hits = parse_glossary_hits(R"([{"termId":"a","start":1,"end":3}])");
    ASSERT_TRUE(hits.has_value()) << hits.error();
    EXPECT_EQ(*hits, (std::vector<GlossaryHit>{{"a", 1, 3}}));
    EXPECT_FALSE(parse_glossary_hits(R"([] x)").has_value());
    EXPECT_FALSE(parse_glossary_hits(R"({})").has_value());
}

}  // namespace
}  // namespace qx
