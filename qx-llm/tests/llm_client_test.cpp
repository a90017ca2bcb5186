/*
 * Tests the polish client against a local fake HTTP server, with a virtual clock in place of real
 * time. The fixture trusts the test CA and builds clients pointed at the server; a test typically
 * sets a route, runs a polish to its end, then checks the result or the requests the server
 * recorded. Covered are the request bytes, the vendor defaults, the mapping of failures to
 * LlmError, the size and time limits, the clean-up of replies, and the cases where nothing is
 * sent.
 */
#include "qx/llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/llm/chat_reply.hpp"
#include "qx/net/tls_client_config.hpp"
#include "qx/rt/virtual_clock.hpp"
#include "qx/testing/fake_http_server.hpp"
#include "qx/testing/io_pump.hpp"
#include "qx/testing/test_ca.hpp"

namespace qx::llm {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeHttpServer;
using qx::testing::HttpReply;
using qx::testing::TestCa;
using Result = std::expected<std::string, LlmError>;

constexpr const char* kKey = "sk-polish-5d2e";

// Wraps a raw JSON value as the content of a chat completion. The argument is spliced in
// unescaped, so a string must bring its own quotes, while a bare null gives a JSON null.
std::string reply_with(std::string_view content_json) {
    return std::string(R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)") +
           std::string(content_json) + R"(},"finish_reason":"stop"}],"usage":{"total_tokens":9}})";
}

// The base request, with no glossary and no context. Its draft differs from the polished sentence
// the replies carry, so a test can tell a fallback to the draft from a real answer.
PolishRequest german_line() {
    return PolishRequest{.source = "Let's ship on Friday.", .draft = "Wir liefern Freitag.", .target_language = Language::De};
}

// GoogleTest makes a new fixture object for each test, so routes, recorded requests and clock time
// do not carry over from one test to the next.
class LlmClientTest : public ::testing::Test, protected qx::testing::IoPump {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // roots.
    void SetUp() override { ASSERT_TRUE(net::use_process_tls_roots(TestCa::shared().root_pem())); }

    // Starts from the vendor's defaults and replaces only the base URL, so the model and timeout
    // under test stay the vendor's own. The client waits on the fixture's clock, which moves when
    // a test advances it.
    LlmClient client(const std::string& base_url, LlmVendor vendor = LlmVendor::OpenAi, std::string key = kKey) {
        LlmConfig config = LlmConfig::for_vendor(vendor, Secret(std::move(key)));
        config.base_url = base_url;
        auto built = LlmClient::build(std::move(config), {.clock = &clock});
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
        return std::move(*built);
    }

    // Polishes the German line against a server that answers `reply` once.
    Result polish_with(HttpReply reply, PolishRequest request = german_line()) {
        server.route("POST", "/v1/chat/completions", std::move(reply));
        // The temporary client lives until the end of the full expression, which covers the whole
        // run.
        return run(client(server.url("/v1")).polish(std::move(request)));
    }

    rt::VirtualClock clock;
    FakeHttpServer server;
};

// One request takes both glossary branches and the context loop of the prompt builder, so a single
// comparison covers the full shape of the body.
TEST_F(LlmClientTest, PostsThePromptByteForByteWithTheBearerKey) {
    server.route("POST", "/v1/chat/completions", HttpReply::json(200, reply_with(R"("Wir liefern am Freitag.")")));
    PolishRequest request = german_line();
    // The two terms take different branches: the first has no translation and must be kept, the
    // second has a required one.
    request.glossary = {{"Orvandelle", std::nullopt}, {"ship", "ausliefern"}};
    request.context = {{"Hello all.", "Hallo zusammen."}, {"Any news?", "Gibt es Neues?"}};

    auto polished = run(client(server.url("/v1")).polish(request));
    ASSERT_TRUE(polished.has_value()) << polished.error().message();
    EXPECT_EQ(*polished, "Wir liefern am Freitag.");

    const auto requests = server.requests();
    // Fatal, because the element access that follows needs one recorded request.
    ASSERT_EQ(requests.size(), 1U);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    // The header lookup gives a pointer, so a missing header has to stop the test before the
    // dereference.
    ASSERT_NE(sent.header("authorization"), nullptr);
    EXPECT_EQ(*sent.header("authorization"), std::string("Bearer ") + kKey);
    ASSERT_NE(sent.header("content-type"), nullptr);
    EXPECT_EQ(*sent.header("content-type"), "application/json");
    // The messages run system, user, assistant, user, assistant, user; the target
    // language is named in both places; the glossary keeps its order.
    const std::string system =
        "You are a professional simultaneous interpreter producing live meeting subtitles in German.\\n"
        "Rewrite the draft translation of the speaker's sentence so it is accurate, natural and concise.\\n"
        "Rules: keep the meaning and the register of spoken business conversation; do not add or drop "
        "information; keep numbers, names and units exactly; follow the glossary strictly; output only the "
        "final German sentence, no quotes or notes.\\n"
        "Glossary (source => required translation):\\n"
        "- Orvandelle => Orvandelle (keep untranslated)\\n"
        "- ship => ausliefern";
    // A plain string comparison: key order and the absence of white space between tokens count as
    // much as the values. A change to the prompt's wording has to be made here as well.
    EXPECT_EQ(sent.body, R"({"model":"gpt-6-luna","messages":[{"role":"system","content":")" + system +
                             R"("},{"role":"user","content":"Source: Hello all."},)"
                             R"({"role":"assistant","content":"Hallo zusammen."},)"
                             R"({"role":"user","content":"Source: Any news?"},)"
                             R"({"role":"assistant","content":"Gibt es Neues?"},)"
                             R"({"role":"user","content":"Source: Let's ship on Friday.\nDraft: Wir liefern Freitag."}],)"
                             R"("temperature":0.2,"max_tokens":300,"reasoning_effort":"none"})");
}

// Checks both ends of the body for each vendor. The tail is matched up to the closing brace, so an
// extra key after max_tokens would fail for the vendors that must not get one.
TEST_F(LlmClientTest, OnlyOpenAiIsAskedForNoReasoning) {
    struct Case {
        LlmVendor vendor;
        const char* model;
        const char* tail;
    };
    for (const Case& c : {Case{LlmVendor::OpenAi, "gpt-6-luna", R"(,"max_tokens":300,"reasoning_effort":"none"})"},
                          Case{LlmVendor::DashScopeChina, "qwen3.7-flash", R"(,"max_tokens":300})"},
                          Case{LlmVendor::DashScopeIntl, "qwen3.7-flash", R"(,"max_tokens":300})"},
                          Case{LlmVendor::Gemini, "gemini-3.5-flash", R"(,"max_tokens":300})"}}) {
        SCOPED_TRACE(llm_vendor_word(c.vendor));
        // A server for each pass, so that the first recorded request is the one this vendor sent.
        FakeHttpServer vendor_server;
        vendor_server.route("POST", "/v1/chat/completions", HttpReply::json(200, reply_with(R"("x")")));
        ASSERT_TRUE(run(client(vendor_server.url("/v1"), c.vendor).polish(german_line())).has_value());
        const std::string body = vendor_server.requests().at(0).body;
        EXPECT_TRUE(body.starts_with(std::string(R"({"model":")") + c.model + "\",")) << body;
        EXPECT_TRUE(body.ends_with(c.tail)) << body;
    }
}

// The first half checks the configuration alone and sends nothing; the second half sends requests
// to see where they arrive.
TEST_F(LlmClientTest, VendorDefaultsAndUrlForming) {
    struct Case {
        LlmVendor vendor;
        const char* url;
        const char* model;
    };
    for (const Case& c :
         {Case{LlmVendor::OpenAi, "https://api.openai.com/v1/chat/completions", "gpt-6-luna"},
          Case{LlmVendor::DashScopeChina, "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions",
               "qwen3.7-flash"},
          Case{LlmVendor::DashScopeIntl, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1/chat/completions",
               "qwen3.7-flash"},
          Case{LlmVendor::Gemini, "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
               "gemini-3.5-flash"}}) {
        const auto config = LlmConfig::for_vendor(c.vendor, Secret("k"));
        EXPECT_EQ(chat_completions_url(config.base_url), c.url);
        EXPECT_EQ(config.model, c.model);
        // The same limit for each vendor; the timeout test further down depends on this value.
        EXPECT_EQ(config.timeout, 20s);
        EXPECT_EQ(config.vendor, c.vendor);
    }
    // Trailing slashes make no difference to where the request goes.
    server.route("POST", "/v1/chat/completions", HttpReply::json(200, reply_with(R"("x")")));
    for (const char* suffix : {"/v1", "/v1/", "/v1///"}) {
        ASSERT_TRUE(run(client(server.url(suffix)).polish(german_line())).has_value()) << suffix;
    }
    const auto requests = server.requests();
    // Without the count, the loop over the targets would also pass on an empty list.
    ASSERT_EQ(requests.size(), 3U);
    for (const auto& r : requests) EXPECT_EQ(r.target, "/v1/chat/completions");
}

// The table compares whole errors, because their texts are fixed. The odd bodies after it are held
// only to the kind and the message prefix.
TEST_F(LlmClientTest, EachFailureHasItsText) {
    struct Case {
        const char* name;
        HttpReply reply;
        LlmError expected;
    };
    // Null or absent content counts as having no choice at all, while an absent choices key has an
    // error text of its own. For a failed status the body itself becomes the detail, JSON or not.
    const std::vector<Case> cases = {
        {"rate limited", HttpReply::json(429, R"({"error":"slow down"})"),
         LlmError::status_code(429, R"({"error":"slow down"})")},
        {"server error page", HttpReply::html(502, "<h1>bad gateway</h1>"),
         LlmError::status_code(502, "<h1>bad gateway</h1>")},
        {"no choice", HttpReply::json(200, R"({"choices":[]})"), LlmError::unexpected("no choices")},
        {"null content", HttpReply::json(200, reply_with("null")), LlmError::unexpected("no choices")},
        {"missing content", HttpReply::json(200, R"({"choices":[{"message":{"role":"assistant"}}]})"),
         LlmError::unexpected("no choices")},
        {"no choices key", HttpReply::json(200, R"({"id":"c1"})"), LlmError::unexpected("missing field `choices`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case keeps one case's route from answering another.
        FakeHttpServer failing;
        failing.route("POST", "/v1/chat/completions", c.reply);
        auto r = run(client(failing.url("/v1")).polish(german_line()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
    // The message is a prefix chosen by the kind, followed by the detail: 429 with "slow down"
    // gives "status 429: slow down". The not-configured error has no detail to add.
    EXPECT_EQ(LlmError::status_code(429, "slow down").message(), "status 429: slow down");
    EXPECT_EQ(LlmError::unexpected("no choices").message(), "unexpected response: no choices");
    EXPECT_EQ(LlmError::not_configured().message(), "not configured");
    EXPECT_EQ(LlmError::http("connect failed").message(), "http: connect failed");

    // A body that is not JSON, or JSON of another shape, is reported with the reader's text.
    for (const char* body : {"<html>", R"({"choices":{}})", R"({"choices":[{"message":"hi"}]})",
                             R"({"choices":[{"message":{"content":5}}]})", R"({"choices":[],"choices":[]})"}) {
        SCOPED_TRACE(body);
        FakeHttpServer odd;
        odd.route("POST", "/v1/chat/completions", HttpReply::json(200, body));
        auto r = run(client(odd.url("/v1")).polish(german_line()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, LlmError::Kind::UnexpectedResponse);
        EXPECT_TRUE(r.error().message().starts_with("unexpected response: ")) << r.error().message();
        // The last body names choices twice, both times as an empty list. Had the repeat been
        // accepted, the result would be "no choices"; this check shows that it is refused as
        // malformed.
        EXPECT_NE(r.error().detail, "no choices");
    }

    // No reply at all: the connection is dropped once the request is read.
    auto dropped = polish_with(HttpReply::dropped());
    ASSERT_FALSE(dropped.has_value());
    EXPECT_EQ(dropped.error().kind, LlmError::Kind::Http);
    EXPECT_TRUE(dropped.error().message().starts_with("http: ")) << dropped.error().message();
}

TEST_F(LlmClientTest, AReplyOverItsBoundFailsAsTooLarge) {
    // A polish is a line of text: a reply of megabytes is refused as it is read, not
    // parsed into a tree.
    std::string huge = R"({"choices":[)";
    // Two million elements of two bytes each, plus 15 bytes around them, make 4,000,015 bytes of
    // valid JSON, so only the size can be the reason for the failure.
    for (int i = 0; i < 2'000'000; ++i) huge += "0,";
    huge += "0]}";
    auto r = polish_with(HttpReply::json(200, huge));
    ASSERT_FALSE(r.has_value());
    // Exceeding the bound counts as a transport failure, although the status was 200.
    EXPECT_EQ(r.error().kind, LlmError::Kind::Http);
    EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error().message();

    // A failed status keeps only the start of its body, the text the warning carries.
    const std::string page = "<h1>bad gateway</h1>" + std::string(100'000, 'x');
    auto failed = polish_with(HttpReply::html(502, page));
    ASSERT_FALSE(failed.has_value());
    // The page has 20 + 100,000 bytes and still reports its status: here the body is cut short
    // instead of failing the request as too large.
    EXPECT_EQ(failed.error().kind, LlmError::Kind::Status);
    EXPECT_EQ(failed.error().status, 502);
    EXPECT_TRUE(failed.error().detail.starts_with("<h1>bad gateway</h1>xxx")) << failed.error().detail.substr(0, 64);
    EXPECT_LE(failed.error().detail.size(), kMaxErrorDetailBytes);
}

// The server takes the request and stays silent, so only the clock can end the wait. Since the
// clock is virtual, the 20 seconds cost no real time.
TEST_F(LlmClientTest, TheWholeRequestIsBoundedBy20SecondsOnTheRuntimeClock) {
    server.route("POST", "/v1/chat/completions", HttpReply::silent());
    // The client is a temporary that is gone after this statement, while the polish is still
    // pending; the pending work must not depend on that object.
    auto pending = start(client(server.url("/v1")).polish(german_line()));
    // The request has to reach the server before time moves, so that the advance falls on a
    // request under way.
    ASSERT_TRUE(pump_until([&] { return server.requests().size() == 1; }));
    // Stops one millisecond short: at 19.999 s the request must still be pending, and the further
    // millisecond below must end it.
    clock.advance(ioc, 20s - 1ms);
    // Gives a timeout that fires too early the chance to show before the check.
    pump_for(20ms);
    EXPECT_FALSE(pending->done);
    clock.advance(ioc, 1ms);
    ASSERT_TRUE(pump_until([&] { return pending->done; }));
    // Two layers: first that the coroutine stored a result, then that this result is an error.
    ASSERT_TRUE(pending->value.has_value());
    ASSERT_FALSE(pending->value->has_value());
    EXPECT_EQ(pending->value->error(), LlmError::http("request timed out after 20s"));
}

TEST_F(LlmClientTest, ABlankSourceReturnsTheDraftWithoutARequest) {
    // The last source is an ideographic space, so a test for ASCII white space alone would not
    // find it blank.
    for (const char* source : {"", " \t\n", "\u3000"}) {
        PolishRequest request = german_line();
        request.source = source;
        auto r = run(client(server.url("/v1")).polish(request));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, "Wir liefern Freitag.");
    }
    // Counts connections and not requests, so even connecting without sending would fail.
    EXPECT_EQ(server.connections(), 0U);
}

TEST_F(LlmClientTest, ABlankKeyIsNotConfigured) {
    // The last key ends in a no-break space, which must count as blank too.
    for (const char* key : {"", "  ", "\t\u00a0"}) {
        auto built = LlmClient::build(LlmConfig::for_vendor(LlmVendor::Gemini, Secret(key)));
        ASSERT_FALSE(built.has_value()) << key;
        EXPECT_EQ(built.error(), LlmError::not_configured());
    }
    // An unusable proxy setting leaves no HTTP client to send with.
    auto no_client = LlmClient::build(LlmConfig::for_vendor(LlmVendor::OpenAi, Secret("k")), {.proxy = "socks5://p:1"});
    ASSERT_FALSE(no_client.has_value());
    // The kind separates this failure from the missing key above, which is checked first with a
    // plain configuration.
    EXPECT_EQ(no_client.error().kind, LlmError::Kind::Http);
}

TEST_F(LlmClientTest, TheReplyIsCleanedOfQuotesAndWhiteSpace) {
    struct Case {
        const char* content;
        const char* expected;
    };
    // The cases fit three steps: trim white space, drop the run of straight quotes at each end,
    // trim again. In the last case the outer quotes go, then the spaces, and the inner pair stays
    // because the quotes are not stripped a second time. Curly quotes are left alone, and so are
    // quotes inside the sentence. When nothing remains, the draft is the result.
    for (const Case& c : {Case{" \"We ship on Friday.\" \n", "We ship on Friday."},
                          Case{"\"\"", "DRAFT"},
                          Case{"   ", "DRAFT"},
                          Case{"\"\"\" Hi \"\"", "Hi"},
                          Case{"He said \"go\" twice.", "He said \"go\" twice."},
                          Case{"\u3000“Curly” stays\u3000", "“Curly” stays"},
                          Case{"\" \" x \" \"", "\" x \""}}) {
        EXPECT_EQ(clean_reply(c.content, "DRAFT"), c.expected) << c.content;
    }
    // Through the client: the quoted sentence comes back without its quotes, and a reply
    // of two quotes gives the draft.
    server.route("POST", "/v1/chat/completions",
                 std::vector<HttpReply>{HttpReply::json(200, reply_with(R"(" \"Wir liefern am Freitag.\" ")")),
                                        HttpReply::json(200, reply_with(R"("\"\"")"))});
    // One client makes both calls, and the server hands out the two replies in the order of the
    // vector.
    const auto c = client(server.url("/v1"));
    EXPECT_EQ(run(c.polish(german_line())), Result("Wir liefern am Freitag."));
    EXPECT_EQ(run(c.polish(german_line())), Result("Wir liefern Freitag."));
}

}  // namespace
}  // namespace qx::llm
