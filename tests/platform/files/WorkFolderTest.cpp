/*
 * Checks a uniquely named scratch folder that disappears with its object, and a file move that
 * also works between file systems. The folder's name is fixed at construction, but the directory
 * exists only after create(). The move test reads the target's contents and looks whether the
 * source is gone, or still there after a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/files/WorkFolder.hpp"
#include "support/EnvOverride.hpp"
#include "support/ErrorText.hpp"
#include "support/TempDir.hpp"

namespace muvra::platform {
namespace {

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(WorkFolderTest, LivesUnderTheTemporaryFolderUntilItGoes) {
  test::TempDir dir;
  const test::EnvOverride tmpdir("TMPDIR", dir.path().string());
  std::string path;
  {
    WorkFolder folder("job-");
    path = folder.path();
    // The pattern is an upper-case version 4 UUID: the third group starts with the version digit
    // 4, the fourth with 8, 9, A or B for the variant.
    EXPECT_TRUE(std::regex_match(
        std::filesystem::path(path).filename().string(),
        std::regex("job-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
    EXPECT_FALSE(std::filesystem::exists(path));  // named, not made
    folder.create();
    std::ofstream(path + "/inside.txt") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(randomUuid(), randomUuid());
}

TEST(WorkFolderTest, MovesFilesWithinAndAcrossFileSystems) {
  test::TempDir dir;
  // /dev/shm is normally a tmpfs of its own, so a rename from there to a folder on disk fails with
  // EXDEV and the contents must be copied. The process id keeps parallel runs apart.
  const std::string shm = "/dev/shm/muvra-move-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(shm);
  for (const std::string& from : {dir.file("a.bin"), shm + "/b.bin"}) {
    SCOPED_TRACE(from);
    std::ofstream(from) << "content of " << from;
    const std::string to = dir.write("target.bin", "older");
    moveFile(from, to);
    EXPECT_EQ(contentOf(to), "content of " + from);
    EXPECT_FALSE(std::filesystem::exists(from));
  }
  EXPECT_EQ(test::errorOf([&] { moveFile(shm + "/none.bin", dir.file("x.bin")); }),
            "No such file or directory");
  // A copy that cannot be made leaves the file where it was.
  std::ofstream(shm + "/c.bin") << "stays";
  EXPECT_EQ(test::errorOf([&] { moveFile(shm + "/c.bin", dir.file("no/such/folder.bin")); }),
            "No such file or directory");
  EXPECT_EQ(contentOf(shm + "/c.bin"), "stays");
  std::filesystem::remove_all(shm);
}

}  // namespace
}  // namespace muvra::platform
