/*
 * Checks the plug-in's entry point: the factory named by the bundle compares the requested type
 * UUID, builds the driver on the first matching call and hands the same result to later callers.
 * That holds for a failed build too, which logs one line and leaves every later call with null.
 * Faults armed at named construction sites stand in for real failures, and must be armed before
 * the first matching call because construction happens once.
 */
#include <algorithm>
#include <thread>

#include "vmhost/core_foundation.hpp"
#include "vmic_fixture.hpp"

namespace vmic_test {
namespace {

using FactoryTest = VirtualMicTest;

TEST_F(FactoryTest, BundleNamesTheFactoryForThePlugInType) {
  EXPECT_EQ(host_->factory_name(), "qx_vmic_factory");
}

TEST_F(FactoryTest, NullOrOtherTypeGetsNullAndBuildsNothing) {
  // A build would take this fault and leave the driver empty for good.
  vmhost::ArmFault("kit.context", vmhost::FaultKind::kStandardException, "built");
  std::uint8_t other[16];
  std::copy(std::begin(hal::kPlugInTypeBytes), std::end(hal::kPlugInTypeBytes), other);
  // Flips one bit of the last byte, so a comparison that stopped short of all 16 bytes would
  // accept this UUID.
  other[15] ^= 1;

  EXPECT_EQ(host_->factory()(nullptr, nullptr), nullptr);
  EXPECT_EQ(host_->factory()(nullptr, cf_uuid_constant(other)), nullptr);
  // An attempted build would have hit the armed fault and logged an error line.
  EXPECT_TRUE(vmhost::LogLines().empty());

  vmhost::ClearFaults();
  // Getting a driver now shows that the refused calls did not use up the single construction.
  EXPECT_NE(host_->factory()(nullptr, cf_uuid_constant(hal::kPlugInTypeBytes)), nullptr);
}

TEST_F(FactoryTest, PlugInTypeTwiceGivesOneDriverWithFeedThenMic) {
  void* first = host_->factory()(nullptr, cf_uuid_constant(hal::kPlugInTypeBytes));
  // An equal UUID at another address is the same type.
  const CfUuid copy = *cf_uuid_constant(hal::kPlugInTypeBytes);
  void* second = host_->factory()(nullptr, &copy);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  ASSERT_NE(host_->CreateDriver(), nullptr);
  // CreateDriver goes through the host, yet must end up with the very driver the direct calls
  // returned. The cast only drops const so that the pointers can be compared.
  EXPECT_EQ(static_cast<void*>(const_cast<hal::DriverInterface**>(host_->driver())), first);
  const auto devices = host_->GetU32Array(hal::kPlugInObject, hal::prop::kDeviceList);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ(host_->GetString((*devices)[0], hal::prop::kDeviceUid), kFeedUid);
  EXPECT_EQ(host_->GetString((*devices)[1], hal::prop::kDeviceUid), kMicUid);
  EXPECT_EQ(host_->GetString(hal::kPlugInObject, hal::prop::kManufacturer), "Orvandelle");
}

TEST_F(FactoryTest, ConcurrentFirstCallsShareOneConstruction) {
  std::vector<void*> results(8, nullptr);
  {
    // The threads join when this vector is destroyed at the end of the block, so every result is
    // written before it is read below. Each thread writes only its own element, and results is
    // never resized while they run.
    std::vector<std::jthread> callers;
    for (auto& result : results) {
      callers.emplace_back([&result, factory = host_->factory()] {
        result = factory(nullptr, cf_uuid_constant(hal::kPlugInTypeBytes));
      });
    }
  }
  ASSERT_NE(results[0], nullptr);
  for (void* result : results) {
    EXPECT_EQ(result, results[0]);
  }
}

// One way for construction to fail: the site that throws, the kind of exception, its text and the
// whole log line it must lead to.
struct FailureCase {
  const char* site;
  vmhost::FaultKind kind;
  const char* text;
  const char* expected_line;
};

class ConstructionFailureTest : public VirtualMicTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConstructionFailureTest, LogsOnceAndEveryCallGetsNull) {
  const FailureCase& c = GetParam();
  vmhost::ArmFault(c.site, c.kind, c.text);

  EXPECT_EQ(host_->factory()(nullptr, cf_uuid_constant(hal::kPlugInTypeBytes)), nullptr);
  vmhost::ClearFaults();
  // Not tried again, though nothing would fail now.
  EXPECT_EQ(host_->factory()(nullptr, cf_uuid_constant(hal::kPlugInTypeBytes)), nullptr);

  // Two calls but exactly one line, so the second neither built nor logged.
  EXPECT_EQ(vmhost::LogLines(), std::vector<std::string>{c.expected_line});
}

// A standard exception's text is appended after a colon. The other kind carries no message, so its
// line ends without one.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConstructionFailureTest,
    ::testing::Values(
        FailureCase{"kit.stream", vmhost::FaultKind::kStandardException, "out of streams",
                    "error: QXVirtualMic: failed to create the audio driver: out of streams"},
        FailureCase{"kit.plugin", vmhost::FaultKind::kStandardException, "no plug-in",
                    "error: QXVirtualMic: failed to create the audio driver: no plug-in"},
        FailureCase{"kit.driver", vmhost::FaultKind::kOtherException, "",
                    "error: QXVirtualMic: failed to create the audio driver"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.site;
      // GoogleTest allows only letters, digits and underscores in parameter names, so kit.stream
      // becomes kit_stream.
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

}  // namespace
}  // namespace vmic_test
