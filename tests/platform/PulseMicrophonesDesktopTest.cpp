#include <gtest/gtest.h>

#include <algorithm>

#include "platform/audio/PulseMicrophones.hpp"
#include "services/Microphones.hpp"
#include "support/Process.hpp"

namespace muvra::platform {
namespace {

// The test desktop's server has two null sinks (with their monitors) and "virtual_mic", a source
// remapped from one of those monitors and set as the default source.
TEST(PulseMicrophonesDesktopTest, ListsSourcesThatAreNotMonitors) {
  PulseMicrophones microphones;
  auto devices = microphones.devices();
  auto virtualMic = std::find_if(devices.begin(), devices.end(),
                                 [](const auto& device) { return device.uniqueId == "virtual_mic"; });
  ASSERT_NE(virtualMic, devices.end());
  EXPECT_FALSE(virtualMic->localizedName.empty());
  for (const auto& device : devices) EXPECT_FALSE(device.uniqueId.ends_with(".monitor")) << device.uniqueId;
  EXPECT_EQ(microphones.defaultDeviceId(), "virtual_mic");
}

TEST(PulseMicrophonesDesktopTest, TheDefaultSourceIsTheDefaultMicrophone) {
  auto list = Microphones::list();
  ASSERT_FALSE(list.empty());
  for (const auto& entry : list) EXPECT_EQ(entry["isDefault"], entry["id"] == "virtual_mic") << entry;
  auto fallback = Microphones::device("no such source");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->uniqueId, "virtual_mic");
}

void setDefaultSource(const std::string& name) {
  ASSERT_EQ(test::runProcess({"pactl", "set-default-source", name}).status, 0) << name;
}

// A monitor is not a microphone, so as the default source it leaves no default microphone.
TEST(PulseMicrophonesDesktopTest, AMonitorAsDefaultSourceMeansNoDefaultMicrophone) {
  setDefaultSource("sys_sink.monitor");
  auto defaultId = PulseMicrophones().defaultDeviceId();
  auto list = Microphones::list();
  setDefaultSource("virtual_mic");
  EXPECT_EQ(defaultId, std::nullopt);
  for (const auto& entry : list) EXPECT_EQ(entry["isDefault"], false) << entry;
}

}  // namespace
}  // namespace muvra::platform
