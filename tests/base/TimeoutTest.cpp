/*
 * Checks withTimeout: a value or exception that arrives in time passes through, while a late
 * operation gives TimeoutError and runs on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Timeout.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;

TEST(TimeoutTest, MessageTruncatesTheSeconds) {
  EXPECT_STREQ(TimeoutError("ScreenCaptureKit", 5).what(), "ScreenCaptureKit did not answer in 5s");
  EXPECT_STREQ(TimeoutError("ScreenCaptureKit", 5.9).what(), "ScreenCaptureKit did not answer in 5s");
  EXPECT_STREQ(TimeoutError("accessibility queue", 0.5).what(), "accessibility queue did not answer in 0s");
}

TEST(TimeoutTest, FastOperationGivesItsValueOrItsOwnError) {
  EXPECT_EQ(withTimeout<int>(5, "thing", [] { return 42; }), 42);
  EXPECT_THROW(withTimeout<int>(5, "thing", []() -> int { throw std::logic_error("own"); }),
               std::logic_error);
}

TEST(TimeoutTest, HungOperationTimesOutAndRunsOnUnobserved) {
  // Shared and captured by value, so the flag outlives whichever side ends first.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::chrono::steady_clock::now();
  try {
    withTimeout<int>(0.2, "slow thing", [finished] {
      std::this_thread::sleep_for(600ms);
      *finished = true;
      return 1;
    });
    FAIL() << "expected a timeout";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "slow thing did not answer in 0s");
    EXPECT_EQ(error.seconds(), 0.2);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  // The operation sleeps 600 ms and the limit is 200 ms, so about 400 ms remain here.
  EXPECT_FALSE(*finished);
  // Waits up to about 5 s for the abandoned operation, which leaves room for a slow machine.
  for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished);
}

TEST(TimeoutTest, RacingOperationAndTimerDecideOnce) {
  // With a limit of 0 either side may win, so both outcomes pass; a wrong value or another
  // exception does not.
  for (int i = 0; i < 200; ++i) {
    try {
      EXPECT_EQ(withTimeout<int>(0.0, "race", [] { return 7; }), 7);
    } catch (const TimeoutError&) {
    }
  }
}

}  // namespace
}  // namespace muvra
