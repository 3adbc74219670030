// The bytes of whole exports, pinned: jobs that between them take every way of the frame loop (each sink,
// a stage with and without its foreground, crops, masks of every effect and glass, overlays under and
// over the camera, the camera in each shape, cut out and domed, motion sheets, frames without a screen)
// written on 1, 2 and 5 composing threads. A change to how frames are composed that is meant to keep
// every pixel must keep these files; one that changes pixels on purpose pins them anew.
//
// The fixtures are lossless, so their pictures do not hang on how ffmpeg's encoder is threaded, and the
// exports run on 2 cores, so that x264's own threads (as many as the cores) are the same on any machine.
#include <gtest/gtest.h>
#include <sched.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "export/Exporter.hpp"
#include "platform/VideoDecoder.hpp"
#include "support/CapturedOutput.hpp"
#include "support/ExportPictures.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Rgba;
using test::paintedPicture;
using test::TempDir;

// The screen's size, and the output's unless a job says otherwise.
constexpr int kWidth = 160, kHeight = 96;
const Rgba kClear{0, 0, 0, 0}, kWhite{255, 255, 255, 255};

// Narrows the calling thread (and the threads and processes it starts) to two of its cores while it
// lives.
class TwoCores {
 public:
  // Takes the two lowest-numbered cores the thread may already use, so a mask of {3, 5, 9} becomes
  // {3, 5}. With one core allowed, that one is kept and the loop ends at CPU_SETSIZE.
  TwoCores() {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      // The comma puts both the set and the count under the if: a core outside the old mask must
      // not use up one of the two places.
      if (CPU_ISSET(cpu, &old_)) CPU_SET(cpu, &two), ++taken;
    }
    // A pid of 0 means the calling thread. Threads and processes started later inherit the mask,
    // while threads already running keep theirs, so the object has to exist before an export
    // starts its own.
    sched_setaffinity(0, sizeof two, &two);
  }
  // Gives the mask back to the thread that runs the destructor, which therefore has to be the one
  // that ran the constructor.
  ~TwoCores() { sched_setaffinity(0, sizeof old_, &old_); }
  // A copy would put the old mask back when it died, ending the narrowing while the other object
  // still lives.
  TwoCores(const TwoCores&) = delete;
  TwoCores& operator=(const TwoCores&) = delete;

 private:
  cpu_set_t old_;
};

// FNV-1a of a file's bytes.
std::uint64_t fileHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just as an empty file does; fileHash
  // then answers 0 for both.
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The cast keeps a byte from 0x80 up from being sign-extended where char is signed: 0xFF would
  // otherwise flip all 64 bits of the hash and not its low eight.
  for (const char c : bytes) hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
  // An export that wrote nothing gives 0, which no case pins, and not the hash's start value,
  // which could pass for the hash of real content.
  return bytes.empty() ? 0 : hash;
}

// The media of every job, made once.
struct Media {
  // Writes the fixtures into the folder and keeps only their paths, so the TempDir has to outlive
  // every job built from them. The sheet is made before the batch, whose JSON names its path.
  explicit Media(const TempDir& dir) {
    // The extra arguments go after the input and before the encoder's, so filters and colour tags
    // given there apply to the output.
    const auto lossless = [&](const std::string& name, const std::string& source, const std::string& more) {
      return test::makeMedia(
          dir, name,
          "-f lavfi -i " + source + " " + more + " -c:v libx264 -qp 0 -threads 1 -pix_fmt yuv420p");
    };
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // Half a second at 30 frames a second is 15 frames. The longest jobs here take 8, the last at
    // about 233 ms, so every time asked for lies within the clip.
    screen = lossless("screen.mp4", "testsrc=size=" + size + ":rate=30:duration=0.5", "");
    // The scale filter converts the samples to Rec. 709 in limited range and the other options tag
    // the stream as such. Both are needed for the tags to agree with the samples.
    recorded =
        lossless("recorded.mp4", "testsrc2=size=" + size + ":rate=30:duration=0.5",
                 "-vf scale=out_color_matrix=bt709:out_range=tv -colorspace bt709 -color_primaries bt709 "
                 "-color_trc bt709");
    camera = lossless("camera.mp4", "testsrc=size=64x48:rate=30:duration=0.5", "");
    // Two 48 × 48 halves side by side: green with a red box, then black with a white box. Within
    // its own half the red box starts at (8, 4) and the white one at (4, 8), so the two overlap
    // without coinciding.
    cutout = lossless("cutout.mp4",
                      "color=c=green:s=96x48:r=30:d=0.5,drawbox=x=8:y=4:w=20:h=30:color=red:t=fill,"
                      "drawbox=x=48:y=0:w=48:h=48:color=black:t=fill,"
                      "drawbox=x=52:y=8:w=20:h=40:color=white:t=fill",
                      "");
    const auto picture = [&](const std::string& name, const platform::Image& image) {
      return test::writePicture(dir, name, image);
    };
    // The white part leaves a clear border of 4 pixels left and right and 2 above and below. A
    // mask placed at x 20 therefore starts to select at column 24.
    shape = picture("shape.png", paintedPicture(40, 30, kClear, {{{4, 2, 32, 26}, kWhite}}));
    lens = picture("lens.png", paintedPicture(32, 32, Rgba{128, 128, 128, 255},
                                              {{{0, 0, 16, 32}, Rgba{170, 100, 128, 255}},
                                               {{16, 8, 16, 16}, Rgba{90, 160, 128, 255}}}));
    material = picture("material.png", paintedPicture(32, 32, Rgba{255, 255, 255, 40},
                                                      {{{0, 0, 32, 4}, Rgba{255, 255, 255, 140}}}));
    overlay =
        picture("overlay.png", paintedPicture(30, 20, Rgba{40, 60, 120, 160}, {{{5, 5, 10, 10}, kWhite}}));
    backdrop = picture("backdrop.png", paintedPicture(kWidth, kHeight, Rgba{0, 160, 0, 255},
                                                      {{{0, 0, 80, 96}, Rgba{0, 0, 200, 255}}}));
    // The half-transparent rectangle is painted first and the white one over it, which leaves a
    // soft ring 2 pixels wide: columns 5 and 6 on the left, 152 and 153 on the right. The white
    // part is the card rectangle of everyLayer.
    card = picture("card.png",
                   paintedPicture(kWidth, kHeight, kClear,
                                  {{{5, 7, 149, 83}, Rgba{128, 128, 128, 128}}, {{7, 9, 145, 79}, kWhite}}));
    // The same ring with its edges on even pixels. In 4:2:0 a chroma sample covers 2 × 2 pixels,
    // so these edges fall between samples where those of the odd card cut through them.
    evenCard =
        picture("even-card.png",
                paintedPicture(kWidth, kHeight, kClear,
                               {{{6, 6, 148, 84}, Rgba{128, 128, 128, 128}}, {{8, 8, 144, 80}, kWhite}}));
    // Over the card's top right corner only.
    foreground = picture("foreground.png", paintedPicture(kWidth, kHeight, kClear,
                                                          {{{120, 0, 40, 20}, Rgba{200, 40, 40, 200}}}));
    disc = picture("disc.png", test::discPicture(32));
    light = picture("light.png", paintedPicture(32, 32, kClear, {{{8, 4, 16, 6}, Rgba{255, 255, 255, 120}}}));
    // Two cells of 10 × 20, one above the other; the batch's sheetY of 0 or 20 picks the cell.
    const std::string sheet =
        picture("sheet.png",
                paintedPicture(10, 40, Rgba{250, 200, 0, 255}, {{{0, 20, 10, 20}, Rgba{0, 200, 250, 255}}}));
    // The second frame sits at x 140.5, so its picture lands between pixels, while the first lands
    // on whole ones.
    motion = dir.write("batch.json",
                       R"({"sheets":[")" + sheet +
                           R"("],"frames":[{"sheet":0,"sheetY":0,"x":11,"y":13,"width":10,"height":20},)"
                           R"({"sheet":0,"sheetY":20,"x":140.5,"y":70,"width":10,"height":20}]})");
  }

  std::string screen, recorded, camera, cutout;
  std::string shape, lens, material, overlay, backdrop, card, evenCard, foreground, disc, light, motion;
};

// Masks of every effect, moving with the frame: images 0 shape, 1 lens, 2 material.
std::vector<ExportMask> everyMask(int i) {
  // The frame number is added to x alone, so a mask moves one pixel to the right with each frame
  // and keeps its height.
  const auto mask = [&](const char* effect, double x, double y, double amount) {
    ExportMask m;
    m.image = 0;
    m.x = x + i;
    m.y = y;
    m.effect = effect;
    m.amount = amount;
    m.alpha = 1;
    return m;
  };
  ExportMask blur = mask("blur", 20, 10, 3), pixelate = mask("pixelate", 70, 8, 4),
             stamp = mask("stamp", 110, 40, 0);
  // An effect with a name of its own kind fills with the mask's colour, as ExportFrameLoopTest
  // pins for unknown names. The colour needs four values: with three the fill is black.
  ExportMask fill = mask("redact", 10, 55, 0);
  fill.color = {0.9, 0.2, 0.1, 0.8};
  ExportMask glass = mask("blur", 60, 50, 2);
  // Lens 1 and material 2 of the job's mask images, at strength 6. The rectangle has the shape's
  // size and the same moving x as the mask, so the glass stays over the shape.
  glass.glass = ExportMaskGlass{1, 2, 6, 60.0 + i, 50, 40, 30};
  ExportMask inverted = mask("blur", 100, 5, 2);
  // Inverted, the blur covers everything outside its shape, at half strength. As masks apply in
  // order, it also blurs what the masks before it drew.
  inverted.inverted = true;
  inverted.alpha = 0.5;
  // The order is part of the contract: jobs below pick single masks by index, 0 for the blur, 1
  // for the pixel cells, 3 for the fill and 4 for the glass.
  return {blur, pixelate, stamp, fill, glass, inverted};
}

ExportJob baseJob(const TempDir& dir, const Media& media, const std::string& screen,
                  const std::string& format) {
  ExportJob job;
  // One piece that shows the video from its start over the first 1000 ms. The frames stay empty
  // here, and a job has to add some, since an export of none fails.
  job.source = SourceSpec{kWidth, kHeight, {SourcePiece{screen, 0, 0, 1000, kWidth, kHeight, {}}}, {}};
  job.output = dir.file("out." + format);
  job.format = format;
  job.width = kWidth;
  job.height = kHeight;
  job.fps = 30;
  job.bitrate = 2'000'000;
  // The position in this list is the index that masks and their glass use, so the order has to
  // match everyMask.
  job.maskImages = {{media.shape}, {media.lens}, {media.material}};
  job.overlayImages = {{media.overlay}};
  return job;
}

ExportFrame frameAt(int i) {
  ExportFrame frame;
  // 1000.0 keeps the division in floating point: frame 1 is at 33.33 ms, where whole numbers would
  // give 33 and drift from the video's frame times.
  frame.sourceMs = i * 1000.0 / 30;
  frame.crop = {0, 0, kWidth, kHeight};
  return frame;
}

// On a stage with its foreground, from an odd crop onto an odd card: every layer, and frames without a
// screen or showing nothing of it.
ExportJob everyLayer(const TempDir& dir, const Media& media, const std::string& format, int frames,
                     const std::string& screen) {
  ExportJob job = baseJob(dir, media, screen, format);
  job.stage = ExportStage{media.backdrop, media.card, media.foreground, ExportCrop{7, 9, 145, 79}};
  job.camera = ExportCameraSource{
      media.camera, media.disc, ExportCameraGlass{media.lens, media.disc, media.material, 0.1}, {}, {}};
  for (int i = 0; i < frames; ++i) {
    ExportFrame frame = frameAt(i);
    // 155 × 93 pixels of the screen are squeezed into a card of 145 × 79, so neither axis maps
    // pixel to pixel.
    frame.crop = {3, 1, 155, 93};
    // Frames 1, 4 and 7 go without masks, so masked and plain screens alternate within one export.
    if (i % 3 != 1) frame.masks = everyMask(i);
    // One overlay under the camera, one over it, moving from the backdrop onto the card.
    frame.overlays = {{0, 2.0 + i * 9, 60, 0.9, 1}, {0, 100, 30.0 + i, 1, 1.5}};
    // Layer 1 draws the camera after one overlay, and odd frames mirror it. The crop takes the
    // middle 48 × 48 of a picture of 64 × 48.
    frame.camera = ExportCameraFrame{i * 1000.0 / 30, {101, 51, 33, 33}, {8, 0, 48, 48}, i % 2 == 1, 1};
    if (i >= 2) frame.motion = ExportMotion{media.motion, i % 2};
    // Without a time the screen is black, and frame 4 has no masks either. A job needs at least 5
    // frames to reach this case and 6 to reach the next, so the png and jpg jobs do not.
    if (i == 4) frame.sourceMs.reset();
    // A crop without width shows nothing of the screen, yet frame 5 still has its masks, overlays,
    // camera and motion.
    if (i == 5) frame.crop = {10, 10, 0, 20};
    job.frames.push_back(frame);
  }
  return job;
}

struct Case {
  const char* name;
  std::uint64_t hash;
  // A plain function pointer, which the lambdas below convert to because they capture nothing. The
  // job is built inside the test, where its folder and media exist.
  ExportJob (*make)(const TempDir&, const Media&);
};

const Case kCases[] = {
    {"mp4 recorded on a stage with every layer", 0x3c165249c614a9c3ULL,
     [](const TempDir& d, const Media& m) { return everyLayer(d, m, "mp4", 8, m.recorded); }},
    {"mp4 on a stage with every layer", 0xa269cc23d70aef45ULL,
     [](const TempDir& d, const Media& m) { return everyLayer(d, m, "mp4", 8, m.screen); }},
    {"mp4 recorded alone, domed camera", 0xd51a335567cd50f5ULL,
     [](const TempDir& d, const Media& m) {
       ExportJob job = baseJob(d, m, m.recorded, "mp4");
       job.camera = ExportCameraSource{m.camera,
                                       m.disc,
                                       ExportCameraGlass{m.lens, m.disc, m.material, 0.2},
                                       ExportCameraDome{m.lens, m.light, {-5, -6, -7}, 32},
                                       {}};
       for (int i = 0; i < 8; ++i) {
         ExportFrame frame = frameAt(i);
         if (i % 2 == 0) frame.masks = std::vector<ExportMask>{everyMask(i)[0], everyMask(i)[4]};
         frame.overlays = {{0, 120, 70.0 - i, 1, 1}};
         // Layer 0 puts the camera under the overlay. The whole 64 × 48 picture goes into a square
         // of 40 × 40, so it is stretched unevenly.
         frame.camera = ExportCameraFrame{i * 1000.0 / 30, {20, 40, 40, 40}, {0, 0, 64, 48}, false, 0};
         job.frames.push_back(frame);
       }
       return job;
     }},
    {"mp4 recorded, cropped, on a stage without foreground, cut-out camera", 0xa45abd455199ac8bULL,
     [](const TempDir& d, const Media& m) {
       ExportJob job = baseJob(d, m, m.recorded, "mp4");
       job.stage = ExportStage{m.backdrop, m.evenCard, std::nullopt, ExportCrop{8, 8, 144, 80}};
       job.camera = ExportCameraSource{m.camera, m.disc, {}, {}, ExportCameraCutout{m.cutout, "remove", 0}};
       for (int i = 0; i < 8; ++i) {
         ExportFrame frame = frameAt(i);
         // 128 × 80 onto a card of 144 × 80: stretched by 1.125 across, unscaled down.
         frame.crop = {16, 8, 128, 80};
         if (i % 2 == 1) frame.masks = std::vector<ExportMask>{everyMask(i)[1], everyMask(i)[3]};
         frame.camera = ExportCameraFrame{i * 1000.0 / 30, {110, 50, 36, 36}, {}, i % 2 == 0, 0};
         frame.overlays = {{0, 4.0 * i, 4, 0.7, 1}};
         job.frames.push_back(frame);
       }
       return job;
     }},
    {"mp4 averaged down, blurred cut-out camera", 0x3f1f25980a88fa80ULL,
     [](const TempDir& d, const Media& m) {
       ExportJob job = baseJob(d, m, m.recorded, "mp4");
       // 160 × 96 shrinks by 3.33 across and by 3 down, so each output pixel stands for several of
       // the screen's. Positions of overlays and camera are in this smaller canvas.
       job.width = 48, job.height = 32;
       job.camera = ExportCameraSource{m.camera, m.disc, {}, {}, ExportCameraCutout{m.cutout, "blur", 0.05}};
       for (int i = 0; i < 6; ++i) {
         ExportFrame frame = frameAt(i);
         if (i % 2 == 0) frame.masks = everyMask(i);
         frame.camera = ExportCameraFrame{i * 1000.0 / 30, {30, 14, 16, 16}, {}, false, 0};
         job.frames.push_back(frame);
       }
       return job;
     }},
    {"gif", 0xa169c5ebd86a6177ULL,
     [](const TempDir& d, const Media& m) { return everyLayer(d, m, "gif", 6, m.recorded); }},
    {"contact sheet", 0x4688652b6c6ca7e9ULL,
     [](const TempDir& d, const Media& m) { return everyLayer(d, m, "frames", 6, m.recorded); }},
    {"png", 0x04dbef0717c7a4cbULL,
     [](const TempDir& d, const Media& m) { return everyLayer(d, m, "png", 3, m.recorded); }},
    {"jpg", 0x6ddc673310789559ULL,
     [](const TempDir& d, const Media& m) { return everyLayer(d, m, "jpg", 4, m.screen); }},
};

// GoogleTest finds this by the argument's namespace and prints the name in failures, where it
// would otherwise dump the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ExportBytesTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExportBytesTest, TheFileKeepsItsBytesOnAnyNumberOfThreads) {
  const Case& c = GetParam();
  // Comes before the media and the exporter, so that the ffmpeg processes and composing threads
  // inherit the two cores. Declared first, it is also undone last.
  TwoCores cores;
  TempDir dir;
  const Media media(dir);
  ExportJob job = c.make(dir, media);
  // The "frames" format writes its contact sheet as a PNG, so only the file's extension changes;
  // the job keeps its format.
  const std::string format = job.format == "frames" ? "png" : job.format;
  for (const int threads : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    job.output = dir.file("out-" + std::to_string(threads) + "." + format);
    test::CapturedOutput output;
    // The library is named outright, because an export that finds none goes on without the glass
    // and its bytes would differ.
    Exporter exporter(job, platform::openVideoDecoder, MUVRA_GLASS_LIBRARY);
    exporter.setComposeThreads(threads);
    exporter.run();
    char hex[32];
    // Prints the hash as it is written in kCases, so a new value can be copied from the failure.
    // The text takes 21 characters and its terminator.
    std::snprintf(hex, sizeof hex, "0x%016llxULL", static_cast<unsigned long long>(fileHash(job.output)));
    // EXPECT lets the remaining thread counts run, which shows whether one count differs or all
    // changed alike.
    EXPECT_EQ(fileHash(job.output), c.hash) << hex;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, ExportBytesTest, ::testing::ValuesIn(kCases), [](const auto& job) {
  // Test names may hold letters, digits and underscores, so "contact sheet" becomes contact_sheet.
  // Two cases must not differ in punctuation alone, as GoogleTest wants each name once.
  std::string name;
  for (const char ch : std::string(job.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
}  // namespace muvra
