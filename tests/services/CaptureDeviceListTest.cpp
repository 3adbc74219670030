/*
 * Checks how capture devices are listed and looked up by id, running the same tests once for
 * microphones and once for cameras. The fixture puts a fake device source into the platform slot
 * of the kind under test. Each test fills the fake's list or default id, then calls the service's
 * static functions through TypeParam and compares the answer.
 */
#include <gtest/gtest.h>

#include <memory>

#include "services/Cameras.hpp"
#include "services/Microphones.hpp"
#include "support/FakeCaptureDevices.hpp"
#include "support/FakePlatform.hpp"

namespace muvra {
namespace {

using platform::CaptureDeviceInfo;

// Both kinds share one listing and lookup; each is checked through its own service and slot.
struct MicrophoneKind {
  using Devices = platform::MicrophoneDevices;
  static Payload list() { return Microphones::list(); }
  static std::optional<CaptureDeviceInfo> device(std::string_view id) { return Microphones::device(id); }
};
struct CameraKind {
  using Devices = platform::CameraDevices;
  static Payload list() { return Cameras::list(); }
  static std::optional<CaptureDeviceInfo> device(std::string_view id) { return Cameras::device(id); }
};

// Kind supplies both the device type to fake and the service to call. Tests reach the members
// through this->, because the base class depends on the template parameter.
template <class Kind>
class CaptureDeviceListTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::FakeCaptureDevices<typename Kind::Devices>> fake =
      std::make_shared<test::FakeCaptureDevices<typename Kind::Devices>>();
  // Declared after fake because members are initialised in declaration order, and the slot has to
  // receive an existing object.
  test::SlotOverride<typename Kind::Devices> slotOverride{fake};
};

using Kinds = ::testing::Types<MicrophoneKind, CameraKind>;
TYPED_TEST_SUITE(CaptureDeviceListTest, Kinds);

const std::vector<CaptureDeviceInfo> threeDevices = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};

TYPED_TEST(CaptureDeviceListTest, OnlyTheDefaultIsMarkedDefault) {
  this->fake->list = threeDevices;
  this->fake->defaultId = "b";
  EXPECT_EQ(TypeParam::list(), Payload::parse(R"([
    {"id": "a", "name": "Alpha", "isDefault": false},
    {"id": "b", "name": "Beta", "isDefault": true},
    {"id": "c", "name": "Gamma", "isDefault": false}])"));
}

TYPED_TEST(CaptureDeviceListTest, WithoutADefaultNoneIsMarkedDefault) {
  this->fake->list = threeDevices;
  for (auto entry : TypeParam::list()) EXPECT_EQ(entry["isDefault"], false) << entry;
}

TYPED_TEST(CaptureDeviceListTest, NoDevicesListAsAnEmptyArray) {
  // A default id without any device behind it must not produce an entry.
  this->fake->defaultId = "gone";
  EXPECT_EQ(TypeParam::list(), Payload::array());
}

TYPED_TEST(CaptureDeviceListTest, LookupFallsBackToTheDefault) {
  // An expected value of nullopt means that the lookup finds nothing. With default "b", the id
  // "unknown" matches no device and yields "b", while "c" matches and wins over the default.
  struct Case {
    std::vector<CaptureDeviceInfo> devices;
    std::optional<std::string> defaultId;
    std::string id;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {threeDevices, "b", "", "b"},
      {threeDevices, "b", "unknown", "b"},
      {threeDevices, "b", "c", "c"},
      {threeDevices, "b", "A", "b"},  // ids match exactly
      {threeDevices, std::nullopt, "a", "a"},
      {threeDevices, std::nullopt, "", std::nullopt},
      {threeDevices, std::nullopt, "unknown", std::nullopt},
      {threeDevices, "gone", "", std::nullopt},  // a default that is not among the devices
      {{}, std::nullopt, "", std::nullopt},
      {{}, std::nullopt, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    this->fake->list = c.devices;
    this->fake->defaultId = c.defaultId;
    auto found = TypeParam::device(c.id);
    SCOPED_TRACE("id \"" + c.id + "\", default " + c.defaultId.value_or("none"));
    // Has to be an ASSERT: if only one side held a value, going on could dereference an empty
    // expected id.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->uniqueId, *c.expected);
      // The table holds only ids, so for the name it is enough that the lookup filled it in.
      EXPECT_FALSE(found->localizedName.empty());
    }
  }
}

}  // namespace
}  // namespace muvra
