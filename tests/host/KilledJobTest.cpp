// Media jobs killed while they write: the output's folder stays exactly as it was, and a job that ends
// leaves its output playable and readable like any new file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/PersonPhoto.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

// Runs each job twice over one output folder: first killed at its first sign of progress, then to
// its end. This function's map of names to bytes, taken before and after the kill, shows a changed
// output as well as a stray file left beside it. The job builders at the bottom write inputs and
// job file outside that folder, and the test calls them before the first snapshot.
std::map<std::string, std::string> folderContents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    contents[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return contents;
}

// Restores the umask the child processes inherit.
class Umask {
 public:
  // umask() sets the new mask and returns the old one, which is kept for the destructor.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  // A copy would put the old mask back a second time, perhaps while another is in force.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

struct KilledJob {
  const char* name;
  // Writes the job file for an output at `output`, its inputs in `dir`; gives the command line's words.
  std::function<std::vector<std::string>(const TempDir& dir, const std::string& output)> job;
};

void PrintTo(const KilledJob& job, std::ostream* out) { *out << job.name; }

class KilledJobTest : public ::testing::TestWithParam<KilledJob> {};

TEST_P(KilledJobTest, LeavesTheOutputsFolderAsItWas) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "out";
  std::filesystem::create_directories(folder);
  const std::string output = (folder / "out.mp4").string();
  // Not a video, so the decoding further down succeeds only if the output was really replaced. The
  // stream closes at the end of the statement, before the snapshot.
  std::ofstream(output) << "an older file";
  std::ofstream(folder / "notes.txt") << "something else";
  const std::vector<std::string> command = GetParam().job(dir, output);
  const auto before = folderContents(folder);

  test::ProcessOptions options;
  // Progress shows that the job is at work, and the check for "ok" below that its result line was
  // not yet printed; a finished job would prove nothing.
  options.killOnOutput = R"("event":"progress")";
  const test::ProcessResult killed = test::runRecorder(command, options);
  ASSERT_TRUE(killed.killed) << killed.out << killed.err;
  ASSERT_EQ(killed.out.find(R"("ok")"), std::string::npos) << "the job ended before it was killed";
  EXPECT_EQ(folderContents(folder), before);

  const Umask mask(027);
  const test::ProcessResult done = test::runRecorder(command);
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(folderContents(folder).size(), before.size()) << "the output replaced, nothing beside it";
  EXPECT_FALSE(test::decodePictures(output).empty());
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // A new file's 0666 less 027 is 0640. A temporary file made as mkstemp() does, with 0600, would
  // fail here if renamed as it is.
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "readable like any new file, less the umask";
}

std::vector<std::string> exportJob(const TempDir& dir, const std::string& output) {
  const std::string screen = test::makeVideo(dir, "screen.mp4", 640, 360, 2);
  nlohmann::json job = {
      {"source",
       {{"width", 640},
        {"height", 360},
        {"pieces",
         {{{"path", screen}, {"atMs", 0}, {"fromMs", 0}, {"toMs", 2000}, {"width", 640}, {"height", 360}}}}}},
      {"output", output},
      {"format", "mp4"},
      {"width", 1280},
      {"height", 720},
      {"fps", 30},
      {"frames", nlohmann::json::array()}};
  // 300 frames at 30 fps make ten seconds from two of source. The last takes 299 * 2000 / 300 =
  // 1993 ms, still inside the piece.
  for (int i = 0; i < 300; ++i)
    job["frames"].push_back(
        {{"sourceMs", i * 2000 / 300}, {"crop", {{"x", 0}, {"y", 0}, {"width", 640}, {"height", 360}}}});
  return {"export", dir.write("job.json", job.dump())};
}

std::vector<std::string> spliceJob(const TempDir& dir, const std::string& output) {
  const std::string camera = test::makeVideo(dir, "camera.mp4", 640, 360, 4);
  const nlohmann::json job = {
      {"width", 1280},
      {"height", 720},
      {"camera", {{"output", output}, {"segments", {{{"path", camera}, {"fromMs", 0}, {"toMs", 4000}}}}}},
      {"audio", nlohmann::json::array()}};
  return {"splice", dir.write("job.json", job.dump())};
}

// The photo is 280 pixels square at 180,80: centred across 640 and ending at the bottom, 80 + 280
// = 360. Ten frames a second for four seconds give 40 frames; overlay repeats the single photo for
// all of them.
std::vector<std::string> cutoutJob(const TempDir& dir, const std::string& output) {
  const std::string camera =
      test::makeMedia(dir, "camera.mp4",
                      {"-f", "lavfi", "-i", "color=c=0x5a7a9a:s=640x360:r=10:d=4", "-i", test::kPersonPhoto,
                       "-filter_complex", "[1]scale=280:280[p];[0][p]overlay=x=180:y=80", "-c:v", "libx264",
                       "-pix_fmt", "yuv420p"});
  const nlohmann::json job = {{"input", camera}, {"output", output}};
  return {"cutout", dir.write("job.json", job.dump())};
}

INSTANTIATE_TEST_SUITE_P(Jobs, KilledJobTest,
                         ::testing::Values(KilledJob{"export", exportJob}, KilledJob{"splice", spliceJob},
                                           KilledJob{"cutout", cutoutJob}),
                         [](const auto& job) { return std::string(job.param.name); });

}  // namespace
}  // namespace muvra
