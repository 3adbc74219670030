/*
 * Checks the guards on a job's files: inputs must be regular files within a size limit, and an
 * output must not be one of the inputs. Each test works on real files in a temporary folder and
 * compares whole error messages, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/files/InputFile.hpp"
#include "support/ErrorText.hpp"
#include "support/TempDir.hpp"

namespace muvra::platform {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("job.json", "{\"a\":1}"); }
  std::string at(const std::string& name) const { return dir_.file(name); }

  test::TempDir dir_;
  // Refers into dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const fs::path& folder_ = dir_.path();
};

TEST_F(InputFileTest, ReadsARegularFileWithinItsLimit) {
  // The file is exactly 7 bytes, so the limit is inclusive; a limit of 6 is refused below.
  EXPECT_EQ(readInputFile(at("job.json"), 7), "{\"a\":1}");
  EXPECT_EQ(requireRegularFile(at("job.json")), 7u);
}

TEST_F(InputFileTest, RefusesWhatIsNotASmallRegularFile) {
  // Opening a fifo for reading normally blocks until a writer appears, so a plain open would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_directories(at("folder"));
  const struct {
    std::string path;
    std::uint64_t limit;
    std::string error;
  } cases[] = {
      {at("job.json"), 6, at("job.json") + " is too large"},
      {at("fifo"), 100, at("fifo") + " is not a regular file"},
      {at("folder"), 100, at("folder") + " is not a regular file"},
      {"/dev/zero", 100, "/dev/zero is not a regular file"},
      {at("none"), 100, "Cannot read " + at("none") + ": No such file or directory"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(test::errorOf([&] { readInputFile(entry.path, entry.limit); }), entry.error) << entry.path;
  }
  EXPECT_EQ(test::errorOf([&] { requireRegularFile(at("fifo")); }), at("fifo") + " is not a regular file");
}

TEST_F(InputFileTest, AnOutputThatIsAnInputIsRefusedThroughLinks) {
  fs::create_symlink(folder_ / "job.json", folder_ / "link.json");
  // Both names lead to one file, so comparing path text would not be enough.
  EXPECT_TRUE(sameFile(at("link.json"), at("job.json")));
  EXPECT_EQ(test::errorOf([&] {
              refuseOutputAmongInputs(at("link.json"), {at("other"), at("job.json")});
            }),
            "The output " + at("link.json") + " is one of the job's inputs");
  EXPECT_NO_THROW(refuseOutputAmongInputs(at("new.mp4"), {at("job.json")}));

  // Inputs that appear only while the job runs (motion batches) are compared by where they will be.
  fs::create_directory_symlink(folder_, folder_ / "alias");
  // Neither "sub" nor the file exists, yet the path must still reduce to later.json in the folder
  // and match an output reached through the alias.
  const std::string later = (folder_ / "sub" / ".." / "later.json").string();
  for (const std::string& output : {at("later.json"), at("alias/later.json")}) {
    EXPECT_EQ(test::errorOf([&] { refuseOutputAmongInputs(output, {later}); }),
              "The output " + output + " is one of the job's inputs");
  }
  // Same folder and stem but another extension is a different file.
  EXPECT_NO_THROW(refuseOutputAmongInputs(at("later.gif"), {later}));
}

}  // namespace
}  // namespace muvra::platform
