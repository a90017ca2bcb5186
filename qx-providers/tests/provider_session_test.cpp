#include "qx/providers/provider_session.hpp"

#include <gtest/gtest.h>

#include "qx/providers/net_config.hpp"
#include "qx/testing/fake_managed_credentials.hpp"

namespace qx::providers {
namespace {

template <class Sender, class Item>
std::size_t fill(Sender& tx, const Item& item) {
    std::size_t n = 0;
    while (tx.try_send(item)) ++n;
    return n;
}

TEST(ProviderSessionTest, QueuesHoldTheirCapacities) {
    auto [audio_tx, audio_rx] = audio_queue();
    auto [event_tx, event_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    EXPECT_EQ(fill(audio_tx, PcmChunk(640, 0)), 100U);
    EXPECT_EQ(fill(event_tx, ProviderEvent(ProviderEvent::Warning{"w"})), 512U);
    EXPECT_EQ(fill(control_tx, ProviderControl(ProviderControl::Flush{})), 16U);

    // A full audio queue says "full", not "closed": the stream counts the chunk as unsent.
    auto r = audio_tx.try_send(PcmChunk(2, 0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_full());
}

TEST(ProviderSessionTest, DroppingTheStreamEndsClosesTheProviderSide) {
    auto [audio_tx, audio_rx] = audio_queue();
    auto [event_tx, event_rx] = event_queue();
    auto [control_tx, control_rx] = control_queue();
    {
        ProviderSession session{std::move(audio_tx), std::move(event_rx), std::move(control_tx)};
        ASSERT_TRUE(session.control.try_send(ProviderControl::End{}));
    }
    // The provider still receives what was queued, then sees the queue closed.
    auto first = control_rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<ProviderControl::End>(first->value));
    EXPECT_EQ(control_rx.try_recv().error(), rt::TryRecvError::closed);
    EXPECT_EQ(audio_rx.try_recv().error(), rt::TryRecvError::closed);
    EXPECT_TRUE(event_tx.is_closed());
}

TEST(ProviderEventTest, VariantNumbersFollowTheEventOrder) {
    EXPECT_EQ(ProviderEvent(ProviderEvent::Opened{"mock"}).value.index(), 0U);
    EXPECT_EQ(ProviderEvent(ProviderEvent::SourceText{"i", "t", {}, Language::Auto, false}).value.index(), 1U);
    EXPECT_EQ(ProviderEvent(ProviderEvent::Final{"i"}).value.index(), 4U);
    EXPECT_EQ(ProviderEvent(ProviderEvent::Error{ProviderError{ProviderError::Kind::Auth, "x"}}).value.index(), 7U);
    EXPECT_EQ(ProviderEvent(ProviderEvent::Closed{"bye"}).value.index(), 8U);
}

TEST(NetConfigTest, DebugFormNamesTheManagedBroker) {
    NetConfig net;
    net.managed = std::make_shared<qx::testing::FakeManagedCredentials>();
    EXPECT_EQ(net.debug(), "NetConfig { https_proxy: None, aoq: None, managed: Some(FakeManagedCredentials) }");
    NetConfig copy = net;  // every provider keeps its own copy sharing the broker
    EXPECT_EQ(copy.managed, net.managed);
}

}  // namespace
}  // namespace qx::providers
