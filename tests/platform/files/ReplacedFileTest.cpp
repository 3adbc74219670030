/*
 * Checks that ReplacedFile leaves a target alone until commit() and leaves no extra entry in its
 * folder. Tests write through file.path(), then compare the target's text and the folder's entry
 * count before and after commit or destruction. Refusals are expected at two moments: in the
 * constructor for targets already unsuitable, and in commit() for what shows only then.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/ReplacedFile.hpp"
#include "support/TempDir.hpp"

namespace muvra::platform {
namespace {

namespace fs = std::filesystem;

class ReplacedFileTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line reads it. Existing content is truncated.
  static void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // A file that cannot be opened reads as an empty string, just like an empty one.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts direct children only, hidden names included; what lies in subfolders is not counted.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  test::TempDir dir_;
  // Bound to a result of dir_, so dir_ has to stay declared first: members are initialised in
  // declaration order.
  const fs::path& folder_ = dir_.path();
};

TEST_F(ReplacedFileTest, TargetChangesOnlyAtCommit) {
  const fs::path target = folder_ / "out.mp4";
  put(target, "old");
  ReplacedFile file(target.string());
  put(file.path(), "new");
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(), 1u) << "the file being written has no name in the folder";
  file.commit();
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(entries(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IRGRP) << "a finished output is readable like any new file";
}

TEST_F(ReplacedFileTest, DroppedOrFailedFileLeavesTheTargetAndNoTemporary) {
  const fs::path target = folder_ / "out.png";
  put(target, "old");
  {
    ReplacedFile file(target.string());
    put(file.path(), "half");
  }
  // The inner scope destroyed the file without a commit.
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(), 1u);

  // A target that cannot be replaced (a folder) fails at commit and cleans up.
  const fs::path folderTarget = folder_ / "taken";
  fs::create_directories(folderTarget / "inside");
  ReplacedFile file(folderTarget.string());
  EXPECT_THROW(file.commit(), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(folderTarget));
  // out.png and taken; counted while the file object still lives, so the failed commit itself must
  // leave nothing behind.
  EXPECT_EQ(entries(), 2u);
}

TEST_F(ReplacedFileTest, NeverReplacesADeviceOrAFifo) {
  const fs::path fifo = folder_ / "out.gif";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {fifo.string(), std::string("/dev/null")}) {
    try {
      ReplacedFile file(target);
      ADD_FAILURE() << "made for " << target;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "not a regular file");
    }
  }
  // One that takes the target's place while the file is written.
  const fs::path target = folder_ / "late.gif";
  // Nothing exists at the target yet, so construction succeeds and only a check at commit can
  // notice the FIFO.
  ReplacedFile file(target.string());
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  EXPECT_THROW(file.commit(), std::runtime_error);
  EXPECT_TRUE(fs::is_fifo(fifo) && fs::is_fifo(target));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(ReplacedFileTest, ALinkedTargetReplacesTheFileItPointsTo) {
  const fs::path real = folder_ / "real.gif";
  const fs::path link = folder_ / "link.gif";
  put(real, "old");
  fs::create_symlink(real, link);
  ReplacedFile file(link.string());
  put(file.path(), "new");
  file.commit();
  // Renaming onto the link's own path would have turned the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(real), "new");
}

TEST_F(ReplacedFileTest, AMissingFolderFailsAtOnce) {
  EXPECT_THROW(ReplacedFile((folder_ / "none" / "out.mp4").string()), std::runtime_error);
}

}  // namespace
}  // namespace muvra::platform
