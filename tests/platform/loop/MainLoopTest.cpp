/*
 * Checks that a MainLoop and a SerialQueue run work handed over from another thread on a single
 * thread of their own. The loop runs in a second thread while the test posts calls, timers and a
 * pipe watch to it, then stops and joins it. Plain containers are touched on the worker side and
 * read through a blocking call or after the queue is gone; atomics carry what the test polls.
 */
#include "platform/loop/MainLoop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/loop/SerialQueue.hpp"

namespace muvra::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainLoopTest, RunsPostsTimersAndWatchesOnItsThread) {
  MainLoop loop;
  std::thread::id loopThread;
  std::atomic<int> ticks{0};
  std::vector<std::string> order;

  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop.run();
  });

  // invoke() before and after the loop starts both reach the loop's thread.
  EXPECT_EQ(loop.invoke([&] { return std::this_thread::get_id(); }), runner.get_id());

  // ticks is atomic because the test polls it; order needs no lock, as it is used only on the
  // loop's thread.
  auto repeating = loop.addTimer(10ms, true, [&] { ++ticks; });
  loop.addTimer(30ms, false, [&] { order.push_back("once"); });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> readable{false};
  auto watch = loop.watchReadable(fds[0], [&] {
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    readable = true;
  });
  EXPECT_EQ(::write(fds[1], "x", 1), 1);

  // Waits about five seconds at most, so a loop that never fires fails the checks below instead of
  // hanging.
  for (int i = 0; i < 500 && (ticks < 5 || !readable); ++i) std::this_thread::sleep_for(10ms);
  loop.cancelTimer(repeating);
  loop.unwatch(watch);
  EXPECT_GE(ticks.load(), 5);
  EXPECT_TRUE(readable);
  EXPECT_EQ(loop.invoke([&] { return order; }), std::vector<std::string>{"once"});
  // An exception thrown on the loop's thread reaches the caller, and the loop keeps running.
  EXPECT_THROW(loop.invoke([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);

  // Without the stop, run() would not return and join() would wait forever.
  loop.stop();
  runner.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SerialQueueTest, RunsTasksInOrderOnOneThread) {
  std::vector<int> seen;
  std::thread::id first;
  {
    SerialQueue queue("muvra.test.queue");
    first = queue.sync([] { return std::this_thread::get_id(); });
    for (int i = 0; i < 100; ++i) queue.async([&, i] {
      EXPECT_EQ(std::this_thread::get_id(), first);
      seen.push_back(i);
    });
    // The blocking call queues behind the hundred tasks, so it sees all of them done.
    EXPECT_EQ(queue.sync([&] { return seen.size(); }), 100u);
    queue.async([&] { seen.push_back(100); });
  }  // destruction runs what is still queued
  // Asserted, since the loop below indexes up to 100.
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace muvra::platform
