#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/x11/XDisplay.hpp"
#include "support/HungDisplayServer.hpp"
#include "support/TestClient.hpp"

namespace muvra::test {
namespace {

// The hung server must make XOpenDisplay block (not fail fast, not fall back to TCP) until it goes.
TEST(HungDisplayServer, MakesXOpenDisplayWaitUntilItGoes) {
  platform::x11::initXlib();
  auto server = std::make_unique<HungDisplayServer>();
  std::string name = server->displayName();
  std::atomic<bool> returned{false};
  std::atomic<bool> opened{false};
  std::thread client([&] {
    Display* display = XOpenDisplay(name.c_str());
    opened = display != nullptr;
    if (display) XCloseDisplay(display);
    returned = true;
  });

  ASSERT_TRUE(waitUntil([&] { return server->connections() > 0; }));
  // Nothing can prove a wait endless; a second without an answer is what a hang looks like here.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(returned);

  server.reset();
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
  client.join();
  EXPECT_FALSE(opened);
}

TEST(HungDisplayServer, TakesDistinctDisplayNumbers) {
  HungDisplayServer first;
  HungDisplayServer second;
  EXPECT_NE(first.number(), second.number());
  EXPECT_EQ(first.displayName(), ":" + std::to_string(first.number()));
}

}  // namespace
}  // namespace muvra::test
