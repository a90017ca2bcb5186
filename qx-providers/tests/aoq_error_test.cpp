/*
 * Checks two table-driven mappings: a bridge status through AoqError to its display text and
 * ProviderError, and an AoqEvent to its debug text.
 */
#include "qx/providers/aoq_error.hpp"

#include <gtest/gtest.h>

#include "qx/providers/aoq_event.hpp"

namespace qx::providers {
namespace {

using Kind = AoqError::Kind;
using PK = ProviderError::Kind;

TEST(AoqError, BridgeStatusToErrorToProviderError) {
    struct Case {
        std::int32_t status;
        const char* display;
        ProviderError provider;
    };
    // The statuses -4, -10 and -7 share the plain prefix and the Network kind. Status -5 ignores
    // the text passed in: both of its messages are fixed, and they differ in wording between
    // display and provider error.
    const Case cases[] = {
        {-1, "AOQ invalid argument: text", {PK::Protocol, "text"}},
        {-2, "AOQ SDK unavailable: text", {PK::Unsupported, "text"}},
        {-3, "AOQ busy: text", {PK::Unsupported, "text"}},
        {-4, "AOQ: text", {PK::Network, "text"}},
        {-5, "AOQ external audio buffer full", {PK::Network, "aoq audio buffer full"}},
        {-10, "AOQ: text", {PK::Network, "text"}},
        {-7, "AOQ: text", {PK::Network, "text"}},
    };
    for (const auto& c : cases) {
        const AoqError e = AoqError::from_status(c.status, "text");
        EXPECT_EQ(e.display(), c.display) << c.status;
        EXPECT_EQ(e.to_provider_error(), c.provider) << c.status;
    }
}

TEST(AoqEvent, DebugForm) {
    // Bytes print as decimal numbers, and quotes inside a string are escaped, so say "hi" gains a
    // backslash before each inner quote. Empty data and an empty message still print their
    // brackets or quotes.
    const std::pair<AoqEvent, const char*> cases[] = {
        {AoqEvent{AoqEvent::Data{{1, 255}}}, "Data([1, 255])"},
        {AoqEvent{AoqEvent::Data{}}, "Data([])"},
        {AoqEvent{AoqEvent::Disconnected{"connection status 3"}}, "Disconnected(\"connection status 3\")"},
        {AoqEvent{AoqEvent::Error{-5, "say \"hi\""}}, "Error { code: -5, message: \"say \\\"hi\\\"\" }"},
        {AoqEvent{AoqEvent::Warning{1, ""}}, "Warning { code: 1, message: \"\" }"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(event.debug(), text);
}

}  // namespace
}  // namespace qx::providers
