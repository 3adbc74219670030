/*
 * Pins down how export job JSON becomes an ExportJob and what that job then computes. The decoding
 * tests take a valid JSON value, alter it in memory, and check either the decoded fields or the
 * exact error text that errorOf captures. The loading tests go through files in a temporary
 * directory and expect the same texts for shape faults. The derived-value tests skip JSON and fill
 * the structs directly. They include values that decoding may let through, such as negative sizes,
 * so the derived methods have to cope with them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/JsonDecode.hpp"
#include "export/ExportJob.hpp"
#include "support/ErrorText.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using Json = nlohmann::json;
using Pointer = Json::json_pointer;
using test::errorOf;
using test::TempDir;

// A job with only its required keys, one frame.
Json minimalJob() {
  // Parses afresh on each call, so a test may edit its copy freely. The fault table relies on
  // frame 0 being valid: an item pushed after it becomes frame 1 in the error text.
  return Json::parse(R"({
    "source": {"width": 1920, "height": 1080, "pieces": []},
    "output": "/tmp/out.mp4", "format": "mp4", "width": 1280, "height": 720, "fps": 30,
    "frames": [{"crop": {"x": 0, "y": 0, "width": 1920, "height": 1080}}]})");
}

// A job with every optional key present, and keys no record declares at every depth.
Json fullJob() {
  // The first frame fills every optional key and the second sets each of them to null, so a single
  // decode covers both paths. Neighbouring numbers differ, as in x 3 and y 4, so a decoder that
  // swaps two fields is caught.
  return Json::parse(R"({
    "source": {"width": 1920, "height": 1080, "pieces": [], "unknown": 1},
    "output": "out.gif", "format": "gif", "width": 640, "height": 360, "fps": 15, "extra": [1, 2],
    "bitrate": 4000000, "quality": 0.75,
    "audio": [{"path": "a.m4a", "fileMs": 0, "durationMs": 1000, "atMs": 250, "volume": 0.5, "x": 1}],
    "overlayImages": [{"path": "o0.png", "x": true}, {"path": "o1.png"}],
    "maskImages": [{"path": "m0.png"}],
    "stage": {"backdrop": "b.png", "mask": "c.png", "foreground": "f.png", "what": null,
              "card": {"x": 10, "y": 20, "width": 600, "height": 300, "z": 0}},
    "camera": {"input": "cam.mp4", "mask": "circle.png", "other": {},
               "glass": {"lens": "l.png", "faceMask": "fm.png", "material": "mat.png", "rim": 0.1, "u": 1},
               "dome": {"lens": "dl.png", "light": "li.png", "scales": [12, -3, 5], "size": 400, "u": 1},
               "cutout": {"input": "cut.mp4", "background": "blur", "blur": 0.05, "u": 1}},
    "frames": [
      {"sourceMs": 1234.5, "crop": {"x": 3, "y": 4, "width": 960, "height": 540},
       "overlays": [{"image": 1, "x": 5, "y": 6, "opacity": 0.5, "scale": 2, "u": 1}],
       "motion": {"batch": "batch-1.json", "frame": 7, "u": 1},
       "masks": [{"image": 0, "x": 1, "y": 2, "effect": "blur", "inverted": true, "amount": 8,
                  "color": [1, 0, 0, 1], "alpha": 0.9, "u": 1,
                  "glass": {"lens": 0, "material": 0, "rim": 10, "x": 1, "y": 2, "width": 30, "height": 40}}],
       "camera": {"ms": 500, "rect": {"x": 1, "y": 2, "width": 3, "height": 4},
                  "crop": {"x": 5, "y": 6, "width": 7, "height": 8}, "mirror": true, "layer": -3, "u": 1},
       "unknown": "ignored"},
      {"sourceMs": null, "crop": {"x": 0, "y": 0, "width": 1, "height": 1}, "overlays": null, "motion": null,
       "masks": null, "camera": null}]})");
}

TEST(ExportJobDecodeTest, MinimalJobLeavesEveryOptionalAbsent) {
  Json json = minimalJob();
  json["bitrate"] = nullptr;  // null is absent, like a missing key
  json["stage"] = nullptr;
  ExportJob job = ExportJob::decode(json);
  EXPECT_EQ(job.source.width, 1920);
  EXPECT_EQ(job.output, "/tmp/out.mp4");
  EXPECT_EQ(job.format, "mp4");
  EXPECT_EQ(job.width, 1280);
  EXPECT_EQ(job.height, 720);
  EXPECT_EQ(job.fps, 30);
  EXPECT_FALSE(job.bitrate);
  EXPECT_FALSE(job.quality);
  EXPECT_FALSE(job.audio);
  EXPECT_FALSE(job.overlayImages);
  EXPECT_FALSE(job.maskImages);
  EXPECT_FALSE(job.stage);
  EXPECT_FALSE(job.camera);
  // ASSERT ends the test here if the size is wrong; with EXPECT the next line would index into an
  // empty vector.
  ASSERT_EQ(job.frames.size(), 1u);
  const ExportFrame& frame = job.frames[0];
  EXPECT_FALSE(frame.sourceMs);
  EXPECT_EQ(frame.crop.width, 1920);
  EXPECT_FALSE(frame.overlays);
  EXPECT_FALSE(frame.motion);
  EXPECT_FALSE(frame.masks);
  EXPECT_FALSE(frame.camera);

  // Decoding checks nothing but the shape: no frames, negative sizes and bad indexes all decode.
  json["frames"] = Json::array();
  // The same JSON value is decoded again, with its null bitrate and stage still in place. The call
  // passes as long as a negative width raises no error.
  json["width"] = -5;
  EXPECT_TRUE(ExportJob::decode(json).frames.empty());
}

TEST(ExportJobDecodeTest, FullJobKeepsEveryFieldAndIgnoresUnknownKeys) {
  ExportJob job = ExportJob::decode(fullJob());
  // An optional compared with a plain value is unequal when empty, so this one line checks both
  // presence and value.
  EXPECT_EQ(job.bitrate, 4000000);
  EXPECT_EQ(job.quality, 0.75);
  // Each optional is asserted before it is dereferenced below, because dereferencing an empty one
  // is undefined.
  ASSERT_TRUE(job.audio);
  ASSERT_EQ(job.audio->size(), 1u);
  EXPECT_EQ((*job.audio)[0].atMs, 250);
  EXPECT_EQ((*job.audio)[0].volume, 0.5);
  ASSERT_TRUE(job.overlayImages);
  ASSERT_EQ(job.overlayImages->size(), 2u);
  EXPECT_EQ((*job.overlayImages)[1].path, "o1.png");
  ASSERT_TRUE(job.maskImages);
  EXPECT_EQ((*job.maskImages)[0].path, "m0.png");

  ASSERT_TRUE(job.stage);
  EXPECT_EQ(job.stage->backdrop, "b.png");
  EXPECT_EQ(job.stage->mask, "c.png");
  EXPECT_EQ(job.stage->foreground, "f.png");
  EXPECT_EQ(job.stage->card.y, 20);
  EXPECT_EQ(job.stage->card.height, 300);

  ASSERT_TRUE(job.camera);
  const ExportCameraSource& camera = *job.camera;
  EXPECT_EQ(camera.input, "cam.mp4");
  EXPECT_EQ(camera.mask, "circle.png");
  ASSERT_TRUE(camera.glass);
  EXPECT_EQ(camera.glass->lens, "l.png");
  EXPECT_EQ(camera.glass->faceMask, "fm.png");
  EXPECT_EQ(camera.glass->material, "mat.png");
  EXPECT_EQ(camera.glass->rim, 0.1);
  ASSERT_TRUE(camera.dome);
  EXPECT_EQ(camera.dome->light, "li.png");
  // Order and sign of the list survive decoding. The extra parentheses keep the macro from
  // splitting the braced list at its commas.
  EXPECT_EQ(camera.dome->scales, (std::vector<double>{12, -3, 5}));
  EXPECT_EQ(camera.dome->size, 400);
  ASSERT_TRUE(camera.cutout);
  EXPECT_EQ(camera.cutout->input, "cut.mp4");
  EXPECT_EQ(camera.cutout->background, "blur");
  EXPECT_EQ(camera.cutout->blur, 0.05);

  ASSERT_EQ(job.frames.size(), 2u);
  const ExportFrame& frame = job.frames[0];
  EXPECT_EQ(frame.sourceMs, 1234.5);
  EXPECT_EQ(frame.crop.x, 3);
  EXPECT_EQ(frame.crop.y, 4);
  ASSERT_TRUE(frame.overlays);
  const ExportOverlay& overlay = (*frame.overlays)[0];
  EXPECT_EQ(overlay.image, 1);
  EXPECT_EQ(overlay.x, 5);
  EXPECT_EQ(overlay.y, 6);
  EXPECT_EQ(overlay.opacity, 0.5);
  EXPECT_EQ(overlay.scale, 2);
  ASSERT_TRUE(frame.motion);
  EXPECT_EQ(frame.motion->batch, "batch-1.json");
  EXPECT_EQ(frame.motion->frame, 7);
  ASSERT_TRUE(frame.masks);
  const ExportMask& mask = (*frame.masks)[0];
  EXPECT_EQ(mask.image, 0);
  EXPECT_EQ(mask.y, 2);
  EXPECT_EQ(mask.effect, "blur");
  EXPECT_TRUE(mask.inverted);
  EXPECT_EQ(mask.amount, 8);
  EXPECT_EQ(mask.color, (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(mask.alpha, 0.9);
  ASSERT_TRUE(mask.glass);
  EXPECT_EQ(mask.glass->rim, 10);
  EXPECT_EQ(mask.glass->height, 40);
  ASSERT_TRUE(frame.camera);
  EXPECT_EQ(frame.camera->ms, 500);
  EXPECT_EQ(frame.camera->rect.height, 4);
  EXPECT_EQ(frame.camera->crop.x, 5);
  EXPECT_TRUE(frame.camera->mirror);
  // A negative layer is kept as given; it is overlaysBelowCamera that later turns it into a count
  // of 0.
  EXPECT_EQ(frame.camera->layer, -3);

  // This frame spells its optional keys as null, where minimalJob leaves them out. Both must give
  // an empty optional.
  const ExportFrame& black = job.frames[1];
  EXPECT_FALSE(black.sourceMs);
  EXPECT_FALSE(black.overlays);
  EXPECT_FALSE(black.motion);
  EXPECT_FALSE(black.masks);
  EXPECT_FALSE(black.camera);
}

// Integer fields are judged by value, not by how the number is written: 30.0 is accepted as 30,
// while the fault table below shows 30.5 refused.
TEST(ExportJobDecodeTest, NumbersKeepTheirKinds) {
  Json json = minimalJob();
  json["fps"] = 30.0;  // an integral number is an integer
  json["frames"][0]["crop"]["x"] = 3;
  // Zero is a present value, so the optional holds 0 rather than being empty. Only videoBitRate
  // treats it as unset.
  json["bitrate"] = 0;
  ExportJob job = ExportJob::decode(json);
  EXPECT_EQ(job.fps, 30);
  EXPECT_EQ(job.frames[0].crop.x, 3.0);
  EXPECT_EQ(job.bitrate, 0);
}

// Each case breaks a valid job at one place; the error names the key and where it lies.
TEST(ExportJobDecodeTest, ShapeFaultsFailTheFileNamingTheKey) {
  // Valid templates for the cases below. Each case breaks its own copy, so no edit reaches another
  // case. The lambdas capture them by reference, which works because they are declared before the
  // table and outlive it.
  const Json mask = Json::parse(R"({"image": 0, "x": 1, "y": 2, "effect": "blur", "inverted": false,
                                    "amount": 8, "color": [0, 0, 0, 1], "alpha": 1})");
  const Json cameraFrame = Json::parse(R"({"ms": 0, "rect": {"x": 0, "y": 0, "width": 1, "height": 1},
                                           "crop": {"x": 0, "y": 0, "width": 1, "height": 1},
                                           "mirror": false, "layer": 0})");
  const struct {
    const char* name;
    // Takes the JSON by reference so that an edit can replace the whole value, as the root case
    // does by turning the object into a list.
    std::function<void(Json&)> edit;
    // The full expected text. A path runs from the outermost record inwards, with a zero-based
    // index for list items, as in "frame 0: mask 1:". A required key that is null reads as
    // missing, while a value of the wrong kind is named with the kind that was expected.
    const char* error;
  } cases[] = {
      {"root", [](Json& j) { j = Json::array(); }, "the export job is not an object"},
      {"missing source", [](Json& j) { j.erase("source"); }, R"(key "source" is missing)"},
      {"source of the wrong kind", [](Json& j) { j["source"] = "x"; }, R"("source" is not an object)"},
      {"source fault", [](Json& j) { j["source"].erase("pieces"); }, R"(source: key "pieces" is missing)"},
      {"null output", [](Json& j) { j["output"] = nullptr; }, R"(key "output" is missing)"},
      {"number format", [](Json& j) { j["format"] = 4; }, R"("format" is not text)"},
      {"text width", [](Json& j) { j["width"] = "1280"; }, R"("width" is not a number)"},
      {"fractional fps", [](Json& j) { j["fps"] = 30.5; }, R"("fps" is not an integer in range)"},
      {"Boolean height", [](Json& j) { j["height"] = true; }, R"("height" is not a number)"},
      {"the first of two faults",
       [](Json& j) {
         // Both keys are wrong, yet width is reported, so the order of decoding is fixed and stops
         // at the first fault. A walk over the stored keys would meet fps first, because the JSON
         // library sorts them by name.
         j["fps"] = "a";
         j["width"] = "b";
       },
       R"("width" is not a number)"},
      {"fractional bitrate", [](Json& j) { j["bitrate"] = 1.5; }, R"("bitrate" is not an integer in range)"},
      {"text quality", [](Json& j) { j["quality"] = "high"; }, R"("quality" is not a number)"},
      {"audio not a list", [](Json& j) { j["audio"] = Json::object(); }, R"("audio" is not a list)"},
      {"audio clip fault",
       [](Json& j) {
         // Everything but volume is present, so that key alone can be the cause.
         j["audio"] = Json::parse(R"([{"path": "a", "fileMs": 0, "durationMs": 1, "atMs": 0}])");
       },
       R"(audio clip 0: key "volume" is missing)"},
      {"overlay image fault", [](Json& j) { j["overlayImages"] = Json::parse(R"([{"path": "a"}, {}])"); },
       R"(overlay image 1: key "path" is missing)"},
      {"mask image not an object", [](Json& j) { j["maskImages"] = Json::parse(R"(["a.png"])"); },
       "mask image 0 is not an object"},
      {"stage card missing", [](Json& j) { j["stage"] = Json::parse(R"({"backdrop": "b", "mask": "m"})"); },
       R"(stage: key "card" is missing)"},
      {"stage card fault",
       [](Json& j) {
         // Two levels of nesting give two prefixes, first stage and then card.
         j["stage"] = Json::parse(R"({"backdrop": "b", "mask": "m", "card": {"x": 0, "y": 0, "width": 1}})");
       },
       R"(stage: card: key "height" is missing)"},
      {"camera without mask", [](Json& j) { j["camera"] = Json::parse(R"({"input": "c.mp4"})"); },
       R"(camera: key "mask" is missing)"},
      {"dome scales not a list",
       [](Json& j) {
         // The other dome keys are valid, so the lone number given for scales is what fails.
         j["camera"] = Json::parse(R"({"input": "c", "mask": "m",
                                       "dome": {"lens": "l", "light": "g", "scales": 3, "size": 1}})");
       },
       R"(camera: dome: "scales" is not a list)"},
      {"glass rim as text",
       [](Json& j) {
         j["camera"] = Json::parse(R"({"input": "c", "mask": "m",
                                       "glass": {"lens": "l", "faceMask": "f", "material": "t", "rim": "0.1"}})");
       },
       R"(camera: glass: "rim" is not a number)"},
      {"cutout without blur",
       [](Json& j) {
         j["camera"] =
             Json::parse(R"({"input": "c", "mask": "m", "cutout": {"input": "i", "background": "x"}})");
       },
       R"(camera: cutout: key "blur" is missing)"},
      {"missing frames", [](Json& j) { j.erase("frames"); }, R"(key "frames" is missing)"},
      {"frames not a list", [](Json& j) { j["frames"] = Json::object(); }, R"("frames" is not a list)"},
      {"frame not an object", [](Json& j) { j["frames"].push_back(1); }, "frame 1 is not an object"},
      {"frame without crop", [](Json& j) { j["frames"][0].erase("crop"); },
       R"(frame 0: key "crop" is missing)"},
      {"crop fault", [](Json& j) { j["frames"][0]["crop"]["y"] = "0"; },
       R"(frame 0: crop: "y" is not a number)"},
      {"text source time", [](Json& j) { j["frames"][0]["sourceMs"] = "1"; },
       R"(frame 0: "sourceMs" is not a number)"},
      {"overlay scale missing",
       [](Json& j) {
         // Both the frame and the overlay carry an index, since each sits in a list.
         j["frames"][0]["overlays"] = Json::parse(R"([{"image": 0, "x": 0, "y": 0, "opacity": 1}])");
       },
       R"(frame 0: overlay 0: key "scale" is missing)"},
      {"fractional overlay image",
       [](Json& j) {
         // An overlay refers to its image by index, so the integer rule used for fps at the top
         // level applies at this depth too.
         j["frames"][0]["overlays"] =
             Json::parse(R"([{"image": 0.5, "x": 0, "y": 0, "opacity": 1, "scale": 1}])");
       },
       R"(frame 0: overlay 0: "image" is not an integer in range)"},
      {"motion frame as text",
       [](Json& j) { j["frames"][0]["motion"] = Json::parse(R"({"batch": "b", "frame": "1"})"); },
       R"(frame 0: motion: "frame" is not a number)"},
      {"blur mask without color",
       [&](Json& j) {
         Json m = mask;
         // The effect here is blur, and color is still required.
         m.erase("color");
         j["frames"][0]["masks"] = Json::array({m});
       },
       R"(frame 0: mask 0: key "color" is missing)"},
      {"color element as text",
       [&](Json& j) {
         Json m = mask;
         // Only the element at index 1 is text, and the message names the list without giving that
         // position. The same broken mask is stored twice to show that the first one is reported.
         m["color"] = Json::parse(R"([0, "0", 0, 1])");
         j["frames"][0]["masks"] = Json::array({m, m});
       },
       R"(frame 0: mask 0: an element of "color" is not a number)"},
      {"inverted as a number",
       [&](Json& j) {
         Json m = mask;
         // The number 0 is not taken for false. A valid mask comes first, so the expected index 1
         // shows that the position is really counted.
         m["inverted"] = 0;
         j["frames"][0]["masks"] = Json::array({mask, m});
       },
       R"(frame 0: mask 1: "inverted" is not a Boolean)"},
      {"mask glass fault",
       [&](Json& j) {
         Json m = mask;
         m["glass"] = Json::parse(R"({"lens": 0, "material": 1, "rim": 2, "x": 0, "y": 0, "width": 1})");
         j["frames"][0]["masks"] = Json::array({m});
       },
       R"(frame 0: mask 0: glass: key "height" is missing)"},
      {"camera frame layer fraction",
       [&](Json& j) {
         j["frames"][0]["camera"] = cameraFrame;
         // The layer is a position among overlays, so a fraction is refused rather than rounded.
         j["frames"][0]["camera"]["layer"] = 1.5;
       },
       R"(frame 0: camera: "layer" is not an integer in range)"},
      {"camera frame rect fault",
       [&](Json& j) {
         j["frames"][0]["camera"] = cameraFrame;
         j["frames"][0]["camera"]["rect"].erase("x");
       },
       R"(frame 0: camera: rect: key "x" is missing)"},
      {"camera frame mirror missing",
       [&](Json& j) {
         j["frames"][0]["camera"] = cameraFrame;
         // Null in a required Boolean gives the missing-key error, not the wrong-kind one.
         j["frames"][0]["camera"]["mirror"] = nullptr;
       },
       R"(frame 0: camera: key "mirror" is missing)"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same assertion.
    SCOPED_TRACE(c.name);
    // A fresh job for each row keeps one row's damage out of the next.
    Json json = minimalJob();
    c.edit(json);
    EXPECT_EQ(errorOf([&] { ExportJob::decode(json); }), c.error);
  }
}

TEST(ExportJobLoadTest, ReadsFiles) {
  TempDir dir;
  ExportJob job = ExportJob::load(dir.write("job.json", minimalJob().dump()));
  EXPECT_EQ(job.width, 1280);
  EXPECT_EQ(
      errorOf([&] {
        // The source is valid and is decoded first, so the next required key, output, is the one
        // reported. The text matches that of a direct decode, with no file name added.
        ExportJob::load(dir.write("shape.json", R"({"source": {"width": 1, "height": 1, "pieces": []}})"));
      }),
      R"(key "output" is missing)");
}

// Job files and timeline files are read and parsed alike.
TEST(ExportJobLoadTest, UnreadableFilesSayWhy) {
  TempDir dir;
  // Must exist before the loaders run, or this row would give the missing-file error instead.
  std::filesystem::create_directory(dir.path() / "folder");
  // Failures to read name the path, while failures to parse do not. The device row yields endless
  // data, so it has to be refused by file type before any reading. In the last row 1e400 is beyond
  // the range of a double, which the parser reports as an error. The length 22 keeps the bytes
  // after the embedded null: 12 for the object, 1 null, 8 for the text and the literal's own
  // terminator. Without it the string would end after 12 bytes, which are valid JSON.
  const struct {
    // Owned strings, because the paths and messages are built at run time from temporaries.
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing.json"), "Cannot read " + dir.file("missing.json") + ": No such file or directory"},
      {dir.file("folder"), dir.file("folder") + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir.write("empty.json", ""), "the data is not valid JSON"},
      {dir.write("cut.json", "{\"width\": 2,"), "the data is not valid JSON"},
      {dir.write("nul.json", std::string("{\"width\": 2}\0trailing", 22)), "the data is not valid JSON"},
      {dir.write("huge.json", "{\"width\": 1e400}"), "the data is not valid JSON"},
  };
  // The lambdas drop the two different results, which gives both loaders one common signature.
  const std::function<void(const std::string&)> loaders[] = {
      [](const std::string& path) { ExportJob::load(path); },
      [](const std::string& path) { SourceSpec::load(path); },
  };
  for (const auto& load : loaders) {
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { load(c.path); }), c.error) << c.path;
  }
}

// The match is exact and case-sensitive, and whatever matches no other sink falls back to mp4
// instead of failing. So "jpg" gives an image, while "jpeg", "GIF" and "png " with its trailing
// space all give mp4.
TEST(ExportJobDerivedTest, SinkFollowsTheFormatExactly) {
  const struct {
    const char* format;
    ExportSinkKind kind;
  } cases[] = {
      {"gif", ExportSinkKind::gif},   {"frames", ExportSinkKind::grid}, {"png", ExportSinkKind::image},
      {"jpg", ExportSinkKind::image}, {"mp4", ExportSinkKind::mp4},     {"GIF", ExportSinkKind::mp4},
      {"jpeg", ExportSinkKind::mp4},  {"", ExportSinkKind::mp4},        {"png ", ExportSinkKind::mp4},
  };
  for (const auto& c : cases) {
    ExportJob job;
    job.format = c.format;
    EXPECT_EQ(job.sinkKind(), c.kind) << c.format;
  }
}

TEST(ExportJobDerivedTest, DefaultsAfterDecoding) {
  const struct {
    std::int64_t width, height, fps;
    // A positive bitrate is used as given, even 1. Absent, zero and negative ones all give the
    // derived rate.
    std::optional<std::int64_t> bitrate;
    // The derived rate is width times height times fps times 0.1, truncated: 1920 * 1080 * 30 *
    // 0.1 = 6220800, and 3 * 3 * 7 * 0.1 = 6.3 gives 6. The last row's product is far beyond 64
    // bits, so the result is capped at 9.0e18, just under the largest 64-bit value.
    std::int64_t expected;
  } rates[] = {
      {1920, 1080, 30, std::nullopt, 6220800},
      {1920, 1080, 30, 0, 6220800},
      {1920, 1080, 30, -7, 6220800},
      {1920, 1080, 30, 1, 1},
      {1920, 1080, 30, 8000000, 8000000},
      {1, 1, 5, std::nullopt, 0},                                                   // 0.5, truncated
      {3, 3, 7, std::nullopt, 6},                                                   // 6.3
      {-2, 5, 1, std::nullopt, -1},                                                 // toward zero
      {INT64_MAX, INT64_MAX, 10, std::nullopt, static_cast<std::int64_t>(9.0e18)},  // no overflow
  };
  for (const auto& r : rates) {
    ExportJob job;
    job.width = r.width;
    job.height = r.height;
    job.fps = r.fps;
    job.bitrate = r.bitrate;
    EXPECT_EQ(job.videoBitRate(), r.expected) << r.width << "x" << r.height << "@" << r.fps;
  }

  ExportJob job;
  EXPECT_EQ(job.jpegQuality(), 0.9);
  job.quality = 0.25;
  EXPECT_EQ(job.jpegQuality(), 0.25);
  // The GIF rate has a floor of 1: both 0 and -4 become 1, while 24 passes through unchanged.
  for (auto [fps, gif] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {-4, 1}, {1, 1}, {24, 24}}) {
    job.fps = fps;
    EXPECT_EQ(job.gifFps(), gif) << fps;
  }
  // An absent list reads as an empty one, so code can loop over it without testing the optional
  // first.
  EXPECT_TRUE(orEmpty(job.overlayImages).empty());
  job.overlayImages = std::vector<ExportOverlayImage>{{"a"}, {"b"}};
  EXPECT_EQ(orEmpty(job.overlayImages)[1].path, "b");
}

// The layer says how many overlays lie below the camera, clamped to the range from 0 to the
// overlay count. With 3 overlays and layer 1, one is below; with 2 overlays, layer 100 gives 2 and
// layer -3 gives 0. A frame with no camera counts all its overlays as below.
TEST(ExportJobDerivedTest, CameraLayerSplitsTheOverlays) {
  const struct {
    std::size_t overlays;
    std::optional<std::int64_t> layer;  // absent: no camera in the frame
    std::size_t below;
  } cases[] = {
      {3, std::nullopt, 3}, {0, std::nullopt, 0}, {3, 1, 1}, {2, 100, 2}, {2, -3, 0}, {2, 0, 0}, {0, 5, 0},
      {4, INT64_MAX, 4},
  };
  for (const auto& c : cases) {
    ExportFrame frame;
    // A count of 0 leaves the optional empty, so those rows test an absent list rather than an
    // empty one.
    if (c.overlays > 0) frame.overlays = std::vector<ExportOverlay>(c.overlays);
    if (c.layer) {
      // The camera has to be created before its layer is set, since writing through an empty
      // optional is undefined.
      frame.camera.emplace();
      frame.camera->layer = *c.layer;
    }
    // The -999 only marks a row without a camera in the failure message; it takes no part in the
    // check.
    EXPECT_EQ(frame.overlaysBelowCamera(), c.below)
        << c.overlays << " overlays, layer " << c.layer.value_or(-999);
  }
}

// Exactly four values are copied as they stand. Any other tested length gives 0, 0, 0, 1 as a
// whole: three values are not padded, and five are not cut to four.
TEST(ExportJobDerivedTest, FillColourNeedsFourValues) {
  using Colour = std::array<double, 4>;
  const struct {
    std::vector<double> color;
    Colour fill;
  } cases[] = {
      {{1, 0.5, 0.25, 0.75}, {1, 0.5, 0.25, 0.75}},
      {{1, 0, 0}, {0, 0, 0, 1}},
      {{}, {0, 0, 0, 1}},
      {{1, 1, 1, 1, 1}, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    ExportMask mask;
    mask.color = c.color;
    EXPECT_EQ(mask.fillColour(), c.fill) << c.color.size() << " values";
  }
}

// A job uses glass if its camera has glass, its camera has a usable dome, or a mask in some frame
// has glass. A dome that is present but not usable does not count.
TEST(ExportJobDerivedTest, GlassIsUsedOnlyWhenAsked) {
  const ExportCameraDome dome{"l", "g", {12, -3, 5}, 400};
  const ExportMaskGlass glass{0, 1, 10, 0, 0, 20, 20};
  ExportCameraDome twoScales = dome;
  // Each variant changes one property of the good dome, so a failure points to a single rule.
  twoScales.scales = {1, 2};
  ExportCameraDome noSize = dome;
  noSize.size = 0;

  EXPECT_TRUE(dome.usable());
  EXPECT_FALSE(twoScales.usable());
  EXPECT_FALSE(noSize.usable());
  // Four scales fail just as two do, so the rule is exactly three, not at least three.
  EXPECT_FALSE((ExportCameraDome{"l", "g", {1, 2, 3, 4}, 1}.usable()));

  // Builds a camera with its input and mask filled in, so that the rows differ only in glass and
  // dome.
  auto camera = [](std::optional<ExportCameraGlass> withGlass, std::optional<ExportCameraDome> withDome) {
    ExportCameraSource source;
    source.input = "c.mp4";
    source.mask = "m.png";
    source.glass = std::move(withGlass);
    source.dome = std::move(withDome);
    return source;
  };
  const struct {
    const char* name;
    std::function<void(ExportJob&)> edit;
    bool uses;
  } cases[] = {
      {"nothing", [](ExportJob&) {}, false},
      {"camera without glass", [&](ExportJob& j) { j.camera = camera(std::nullopt, std::nullopt); }, false},
      {"camera glass",
       [&](ExportJob& j) {
         j.camera = camera(ExportCameraGlass{"l", "f", "t", 0.1}, std::nullopt);
       },
       true},
      {"usable dome", [&](ExportJob& j) { j.camera = camera(std::nullopt, dome); }, true},
      {"dome of 2 scales", [&](ExportJob& j) { j.camera = camera(std::nullopt, twoScales); }, false},
      {"dome of size 0", [&](ExportJob& j) { j.camera = camera(std::nullopt, noSize); }, false},
      {"masks without glass", [](ExportJob& j) { j.frames[1].masks = std::vector<ExportMask>(2); }, false},
      {"a mask glass in a later frame",
       [&](ExportJob& j) {
         // The glass goes on the last mask of the last frame, so a search that stops at the first
         // frame or the first mask would miss it.
         j.frames[1].masks = std::vector<ExportMask>(2);
         (*j.frames[1].masks)[1].glass = glass;
       },
       true},
      {"an inverted mask's glass still counts",
       [&](ExportJob& j) {
         ExportMask mask;
         // Inverting a mask does not cancel its glass.
         mask.inverted = true;
         mask.glass = glass;
         j.frames[0].masks = std::vector<ExportMask>{mask};
       },
       true},
  };
  for (const auto& c : cases) {
    ExportJob job;
    // The edits index frames 0 and 1, so both must exist before an edit runs.
    job.frames.resize(2);
    c.edit(job);
    EXPECT_EQ(job.usesGlass(), c.uses) << c.name;
  }
}

}  // namespace
}  // namespace muvra
