#include "jobs/output/SpoolSpace.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kNoLimit = ~0ull;

// A file system of 4 MiB of the test's own: a tmpfs in a mount namespace of this process only.
class SpoolSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qvspace-" + std::to_string(getpid()));
    fs::create_directories(dir);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("qvspace", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "no small file system: mounting a tmpfs needs root";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount(dir.c_str());
    fs::remove_all(dir);
  }
  std::string Fill(const std::string& name, std::uint64_t bytes) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'f');
    return path.string();
  }

  fs::path dir;
  bool mounted = false;
  CSpoolSpace space;
  CSpoolSpace::Room room;
};

}  // namespace

// What a job has written counts once, as used space; what it has not written yet counts as
// promised. A refusal names the free space.
TEST_F(SpoolSpaceTest, FreeSpaceCountsWhatIsPromisedAndNotYetWritten) {
  CSpoolSpace::Reservation first = space.Reserve(dir, 2 * kMiB, kNoLimit, room);
  ASSERT_TRUE(first) << room.Describe();
  first.AddFile(Fill("first", 2 * kMiB));
  // 2 MiB free less the margin: room for 1 MiB less a little, not for more.
  EXPECT_FALSE(space.Reserve(dir, kMiB + 4096, kNoLimit, room));
  EXPECT_NE(room.Describe().find("has 2097152 bytes free, 0 of them promised"), std::string::npos) << room.Describe();
  CSpoolSpace::Reservation second = space.Reserve(dir, kMiB - 4096, kNoLimit, room);
  ASSERT_TRUE(second) << room.Describe();
  // Nothing of the second is written yet, but it is promised.
  EXPECT_FALSE(space.Reserve(dir, 8192, kNoLimit, room));
  EXPECT_EQ(room.unwritten, kMiB - 4096);
  second.AddFile(Fill("second", kMiB - 4096));
  EXPECT_FALSE(space.Reserve(dir, 8192, kNoLimit, room));
  EXPECT_EQ(room.unwritten, 0u);
  // A job that grows is bound the same way; the first gives its room back with its file.
  EXPECT_FALSE(second.Grow(8192, kNoLimit, room));
  fs::remove(dir / "first");
  first.Release();
  EXPECT_TRUE(second.Grow(kMiB, kNoLimit, room)) << room.Describe();
  EXPECT_TRUE(space.Reserve(dir, 8192, kNoLimit, room)) << room.Describe();
}

// Every reservation together stays within the limit, whatever the disk has.
TEST(SpoolSpaceLimitTest, ReservationsTogetherStayWithinTheLimit) {
  CSpoolSpace space;
  CSpoolSpace::Room room;
  const std::string dir = fs::temp_directory_path().string();
  CSpoolSpace::Reservation first = space.Reserve(dir, 600000, kMiB, room);
  ASSERT_TRUE(first);
  EXPECT_FALSE(space.Reserve(dir, kMiB - 600000 + 1, kMiB, room));
  EXPECT_NE(room.Describe().find("do not fit within the limit: \"SpoolExtractLimit\" allows 1048576 bytes, 600000 of "
                                 "them held by spool jobs"),
            std::string::npos)
      << room.Describe();
  {
    CSpoolSpace::Reservation second = space.Reserve(dir, kMiB - 600000, kMiB, room);
    EXPECT_TRUE(second);
    EXPECT_FALSE(first.Grow(1, kMiB, room));
  }
  EXPECT_TRUE(first.Grow(kMiB - 600000, kMiB, room));
}
