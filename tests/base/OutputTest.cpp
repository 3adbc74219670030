/*
 * Pins the exact text that the output functions write: replies, events and log lines, captured
 * through CapturedOutput, and encodeLine's result directly. Covers key order, escaping, numbers
 * that JSON cannot hold and writes from several threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/Output.hpp"
#include "support/CapturedOutput.hpp"

namespace muvra {
namespace {

using test::CapturedOutput;

TEST(OutputTest, RepliesCarryOkAndIdOnlyWhenGiven) {
  CapturedOutput output;
  reply(std::nullopt);
  reply(7, {{"pong", true}});
  replyError(std::nullopt, "broken");
  replyError(3, "broken");
  // A payload cannot overrule the reply's own fields: its false "ok" turns true, but its "id"
  // stays since no id was given. The event name below wins the same way.
  reply(std::nullopt, {{"ok", false}, {"id", "mine"}});
  emitEvent("progress", {{"event", "other"}, {"seconds", 1.5}});
  EXPECT_EQ(output.out(),
            "{\"ok\":true}\n"
            "{\"id\":7,\"ok\":true,\"pong\":true}\n"
            "{\"error\":\"broken\",\"ok\":false}\n"
            "{\"error\":\"broken\",\"id\":3,\"ok\":false}\n"
            "{\"id\":\"mine\",\"ok\":true}\n"
            "{\"event\":\"progress\",\"seconds\":1.5}\n");
}

// Keys come out sorted, slashes escaped and whole doubles without a fraction (2.0 as 2). Bytes
// that are not UTF-8 turn into U+FFFD, EF BF BD. The integer -9007199254740993 is beyond 2^53, so
// a detour through double would change it.
TEST(OutputTest, EncodesTextNumbersAndNestingExactly) {
  struct Case {
    Payload payload;
    const char* line;
  };
  const Case cases[] = {
      {{{"frame", {{"y", 2.0}, {"x", 1}, {"width", 3.25}, {"height", -4}}}},
       R"({"frame":{"height":-4,"width":3.25,"x":1,"y":2}})"},
      {{{"path", "/tmp/a b/c.mp4"}}, R"({"path":"\/tmp\/a b\/c.mp4"})"},
      {{{"size", "3\u00d74"}},
       "{\"size\":\"3\xc3\x97"
       "4\"}"},
      {{{"q", "say \"hi\"\\\n\t\x01"}}, R"({"q":"say \"hi\"\\\n\t\u0001"})"},
      {{{"a/b", {1, true, nullptr, "x"}}}, R"({"a\/b":[1,true,null,"x"]})"},
      {{{"big", uint32_t{4294967295}}, {"neg", int64_t{-9007199254740993}}},
       R"({"big":4294967295,"neg":-9007199254740993})"},
      {{{"third", 1.0 / 3.0}}, R"({"third":0.3333333333333333})"},
      {{{"bad",
         "a\xff"
         "b\xc3"}},
       "{\"bad\":\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\"}"},
      {Payload::object(), "{}"},
  };
  for (const auto& c : cases) {
    auto line = encodeLine(c.payload);
    ASSERT_TRUE(line.has_value()) << c.line;
    EXPECT_EQ(*line, c.line);
  }
}

TEST(OutputTest, NonFiniteNumbersWriteNoLineButADiagnostic) {
  CapturedOutput output;
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The bad number sits one level down, so checking just the top-level values would miss it.
    EXPECT_FALSE(emitEvent("progress", {{"nested", {{"seconds", bad}}}}));
  }
  reply(1);
  EXPECT_EQ(output.out(), "{\"id\":1,\"ok\":true}\n");
  EXPECT_EQ(output.err(), "[recorder] failed to encode payload\n[recorder] failed to encode payload\n");
}

TEST(OutputTest, LogWritesOneLineWithItsBreaksUntouched) {
  CapturedOutput output;
  log("two\nlines");
  EXPECT_EQ(output.err(), "[recorder] two\nlines\n");
  EXPECT_EQ(output.out(), "");
}

TEST(OutputTest, LinesOfManyThreadsNeverInterleave) {
  CapturedOutput output;
  const std::string filler(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it; filler may be referenced since it outlives the
    // join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) emitEvent("progress", {{"thread", t}, {"i", i}, {"filler", filler}});
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = output.outLines();
  // 8 threads times 200 events. A torn line would break this count, the parse or the comparison.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) {
    auto parsed = Payload::parse(line);
    EXPECT_EQ(parsed["filler"], filler);
  }
}

}  // namespace
}  // namespace muvra
