/*
 * Checks the decoding of one JSON line into a Command, the encoding of a CaptureTarget and the
 * helpers that trim and repair UTF-8 text. Decoding is lenient about absence and strict about
 * type: a missing or null optional field comes out empty and an unknown one is ignored, but a
 * wrong type or an out-of-range number throws DecodeError instead of giving a partial command.
 * Command names and target kinds are kept as written, whatever their case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/JsonDecode.hpp"
#include "base/Utf8.hpp"
#include "host/Command.hpp"

namespace muvra {
namespace {

TEST(CommandTest, DecodesFieldsByTheirTypes) {
  // The fields "extra" and, inside the target, "more" are unknown and must not disturb the rest.
  // The displayId is the largest value 32 unsigned bits hold; 4294967296 is refused further down.
  auto command = Command::decode(
      R"({"cmd":"start","id":42,"request":true,"displayId":4294967295,"output":"/tmp/rec",)"
      R"("systemAudio":false,"micDeviceId":"virtual_mic","cameraDeviceId":"","excludeWindowIds":[1,2],)"
      R"("x":1.5,"y":-2,"action":"click","durationMs":250,"extra":[{"any":null}],)"
      R"("target":{"kind":"area","displayId":5,"rect":{"x":1,"y":2,"width":3,"height":4},"more":1}})");
  EXPECT_EQ(command.cmd, "start");
  EXPECT_EQ(command.id, 42);
  EXPECT_EQ(command.request, true);
  EXPECT_EQ(command.displayId, 4294967295u);
  EXPECT_EQ(command.output, "/tmp/rec");
  EXPECT_EQ(command.systemAudio, false);
  EXPECT_EQ(command.micDeviceId, "virtual_mic");
  // An empty string is a present value, different from a missing field.
  EXPECT_EQ(command.cameraDeviceId, "");
  EXPECT_EQ(command.excludeWindowIds, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(command.x, 1.5);
  EXPECT_EQ(command.y, -2.0);
  EXPECT_EQ(command.action, "click");
  EXPECT_EQ(command.durationMs, 250.0);
  // Stops the test here if there is no target, since the next line dereferences it.
  ASSERT_TRUE(command.target.has_value());
  EXPECT_EQ(*command.target, (CaptureTarget{"area", 5u, std::nullopt, CaptureTarget::Rect{1, 2, 3, 4}}));
}

TEST(CommandTest, MissingAndNullFieldsAreAbsent) {
  for (const char* line : {R"({"cmd":"ping"})", R"({"cmd":"ping","id":null,"target":null,"x":null})"}) {
    auto command = Command::decode(line);
    EXPECT_EQ(command.cmd, "ping");
    // This tests presence, not value: an id of 0 would also fail it.
    EXPECT_FALSE(command.id || command.target || command.x || command.request || command.excludeWindowIds);
  }
  // An empty list stays a present, empty list and does not turn into an absent one.
  EXPECT_EQ(Command::decode(R"({"cmd":"start","excludeWindowIds":[]})").excludeWindowIds,
            std::vector<uint32_t>{});
  // A whole number written with a fraction part is a valid integer; 2.5 is refused below.
  EXPECT_EQ(Command::decode(R"({"cmd":"ping","id":3.0})").id, 3);
  // Ids span the full signed 64-bit range. The numbers one past either end are among the refused
  // lines.
  EXPECT_EQ(Command::decode(R"({"cmd":"ping","id":-9223372036854775808})").id, INT64_MIN);
  EXPECT_EQ(Command::decode(R"({"cmd":"ping","id":9223372036854775807})").id, INT64_MAX);
  EXPECT_EQ(Command::decode(R"({"cmd":"cursor","x":1e300})").x, 1e300);
  EXPECT_EQ(Command::decode(R"({"cmd":"PING"})").cmd, "PING");

  auto select = Command::decode(R"({"cmd":"select","select":{"mode":"area","preset":null}})").select;
  ASSERT_TRUE(select.has_value());
  EXPECT_EQ(select->mode, "area");
  EXPECT_FALSE(select->preset || select->lastArea || select->action);
}

TEST(CommandTest, RefusesLinesOfTheWrongShape) {
  using namespace std::string_literals;
  // Held as std::string, some built with the s suffix, so that an embedded NUL survives. As a
  // plain C string the line with text after the NUL would end at {"cmd":"ping"}, which decodes
  // without error.
  const std::string lines[] = {
      R"({"id":3})",
      R"({"cmd":null})",
      R"({"cmd":7})",
      R"({"cmd":"ping","id":"3"})",
      R"({"cmd":"ping","id":2.5})",
      R"({"cmd":"ping","id":9223372036854775808})",
      R"({"cmd":"ping","id":-9223372036854775809})",  // rounds to -2^63 as a double
      R"({"cmd":"ping","id":-9.3e18})",
      R"({"cmd":"cursor","x":1e400})",   // beyond a double
      "{\"cmd\":\"ping\"}\0{\"cmd\":"s,  // text after a NUL
      "{\"cmd\":\"pi\0ng\"}"s,           // a NUL that JSON carries only escaped
      R"({"cmd":"start","displayId":-1})",
      R"({"cmd":"start","displayId":4294967296})",
      R"({"cmd":"permission","request":1})",
      R"({"cmd":"start","excludeWindowIds":[1,"2"]})",
      R"({"cmd":"start","excludeWindowIds":3})",
      R"({"cmd":"cursor","x":"1"})",
      R"({"cmd":"start","target":{"displayId":1}})",
      R"({"cmd":"start","target":{"kind":"area","rect":{"x":1,"y":2,"width":3}}})",
      R"({"cmd":"start","target":{"kind":"area","rect":{"x":1,"y":2,"width":3,"height":"4"}}})",
      R"({"cmd":"select","select":{"action":"Record"}})",
      R"({"cmd":"select","select":{"mode":"area","lastArea":{"kind":1}}})",
      R"({"cmd":"ping"}{"cmd":"ping"})",
      R"({"cmd":"ping")",
      R"(["cmd","ping"])",
      R"("ping")",
  };
  for (const std::string& line : lines) {
    // An exception of another type fails as well, and the loop carries on, so one run names every
    // line that was wrongly accepted.
    EXPECT_THROW(Command::decode(line), DecodeError) << line;
  }
}

TEST(CaptureTargetTest, EncodesOnlyPresentFields) {
  // The null rect is read as absent and must not come back as null when encoded.
  auto display = CaptureTarget::decode(Payload::parse(R"({"kind":"display","displayId":1,"rect":null})"));
  EXPECT_EQ(display.encode(), Payload::parse(R"({"kind":"display","displayId":1})"));

  // The kind is not checked against a list while decoding, so an unfamiliar spelling passes
  // through unchanged.
  auto odd = CaptureTarget::decode(Payload::parse(R"({"kind":"Display","windowId":9})"));
  EXPECT_EQ(odd.kind, "Display");
  EXPECT_EQ(odd.windowId, 9u);

  // The round trip includes a fractional coordinate, which must not be rounded.
  CaptureTarget area{"area", 2u, std::nullopt, CaptureTarget::Rect{0.5, 1, 100, 50}};
  EXPECT_EQ(CaptureTarget::decode(area.encode()), area);
}

TEST(Utf8Test, TrimsUnicodeSpaceAndRepairsBytes) {
  EXPECT_EQ(trimWhitespace(" \t{\"cmd\":\"ping\"}\r"), "{\"cmd\":\"ping\"}");
  // Spaces outside ASCII go too, several in a row and at both ends, while the space between x and
  // y stays.
  EXPECT_EQ(trimWhitespace("\xc2\xa0\xe2\x80\x83x y\xe3\x80\x80\xe2\x80\xa8"), "x y");
  EXPECT_EQ(trimWhitespace(" \n\t "), "");
  // Valid text is kept, and each byte of an invalid sequence becomes its own replacement
  // character: three for the encoded surrogate, two for the overlong form and four for the code
  // point above U+10FFFF.
  EXPECT_EQ(makeValidUtf8("ok \xc3\x97 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80"),
            "ok \xc3\x97 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd "
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace muvra
