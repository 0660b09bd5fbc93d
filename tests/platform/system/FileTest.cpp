/*
 * Tests the platform File wrapper and its path helpers against a real directory: temporary files
 * from CreateTemp, how Open treats existing names and symbolic links in each mode, whole-content
 * writes, limited reads and appends, and the free functions for directories, existence, renaming,
 * removal and free space. Each test works inside the fixture's own directory, made in SetUp with
 * TMPDIR pointed at it; TearDown puts TMPDIR back and deletes the directory.
 */
#include "platform/system/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/system/TempDir.h"

using platform::File;

namespace {

namespace fs = std::filesystem;

// A directory of its own per test, with TMPDIR pointing into it (the client's directory lives
// there), removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the name must be a writable array.
    char name[] = "/tmp/qv-file-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    const char* old = std::getenv("TMPDIR");
    savedTmp = old ? old : "";
    // hadTmp is kept apart from savedTmp so TearDown can tell an unset TMPDIR from an empty one
    // and unset it again.
    hadTmp = old != nullptr;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp)
      setenv("TMPDIR", savedTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    // The error_code overload keeps remove_all from throwing during cleanup.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads in binary mode to end of stream; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir;
  std::string savedTmp;
  bool hadTmp = false;
};

TEST_F(FileTest, TemporaryFilesAreNewPrivateAndInTheClientDirectory) {
  const mode_t old = umask(0);  // whatever the umask allows, the file is the owner's alone
  File a = File::CreateTemp("qvn");
  File b = File::CreateTemp("qvn");
  umask(old);
  ASSERT_TRUE(a) << a.Error();
  ASSERT_TRUE(b) << b.Error();
  EXPECT_NE(a.Path(), b.Path());
  const std::string clientDir = platform::GetClientTempPath();
  for (const File* f : {&a, &b}) {
    // rfind from position 0 matches only at the start, so this checks the path begins with the
    // client directory plus the prefix.
    EXPECT_EQ(f->Path().rfind(clientDir + "qvn", 0), 0u) << f->Path();
    struct stat st {};
    ASSERT_EQ(stat(f->Path().c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any extra bit fails the
    // check.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f->Path();
  }

  // Without the client's directory there is no temporary file.
  const std::string clientPath = clientDir.substr(0, clientDir.size() - 1);
  // A regular file now sits at the client directory's path, so CreateTemp has no directory to
  // create in.
  fs::remove_all(clientPath);
  std::ofstream(clientPath) << "in the way";
  File none = File::CreateTemp("qvn");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Error(), ENOENT);
}

TEST_F(FileTest, OpeningTreatsExistingNamesAndLinksByMode) {
  std::ofstream(Path("plain")) << "old";
  ASSERT_EQ(symlink(Path("plain").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
  struct Case {
    const char* name;
    File::Mode mode;
    int error;  // 0: opens
  } const cases[] = {
      {"plain", File::Mode::Read, 0},
      {"missing", File::Mode::Read, ENOENT},
      {"link", File::Mode::Read, ELOOP},
      {"plain", File::Mode::CreateNew, EEXIST},
      {"dangling", File::Mode::CreateNew, EEXIST},
      {"dangling", File::Mode::Replace, ELOOP},
      {"new", File::Mode::CreateNew, 0},
  };
  // Read refuses a link with ELOOP, CreateNew refuses even a dangling link with EEXIST, and
  // Replace refuses it with ELOOP.
  for (const Case& c : cases) {
    File f = File::Open(Path(c.name), c.mode);
    EXPECT_EQ(f.IsOpen(), c.error == 0) << c.name;
    EXPECT_EQ(f.Error(), c.error) << c.name;
  }
  // Nothing was written through a link.
  EXPECT_FALSE(fs::exists(Path("target")));
  EXPECT_EQ(Contents(Path("plain")), "old");
}

TEST_F(FileTest, WritesAndReadsWholeContents) {
  std::string data(100000, '\0');
  // i * 7 wraps through every byte value, NUL included, so binary contents are checked.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  File out = File::Open(Path("data"), File::Mode::Replace);
  ASSERT_TRUE(out.WriteAll(data));
  ASSERT_TRUE(out.Close());
  ASSERT_EQ(Contents(Path("data")), data);

  File in = File::Open(Path("data"), File::Mode::Read);
  EXPECT_TRUE(in.IsRegularFile());
  EXPECT_EQ(in.Size(), static_cast<long long>(data.size()));
  char head[10];
  EXPECT_EQ(in.ReadFull(head, sizeof head), 10);
  std::string rest;
  // After the 10-byte head, 99990 bytes remain, under the limit.
  ASSERT_TRUE(in.ReadAll(rest, data.size()));
  EXPECT_EQ(std::string(head, 10) + rest, data);
  EXPECT_EQ(in.ReadFull(head, sizeof head), 0);  // at the end

  // A limit stops reading once passed; appending adds to the end.
  File again = File::Open(Path("data"), File::Mode::Read);
  std::string part;
  // With a limit of 5000, more than 5000 but fewer than all bytes are expected, so reading stops
  // only after the limit is passed.
  ASSERT_TRUE(again.ReadAll(part, 5000));
  EXPECT_GT(part.size(), 5000u);
  EXPECT_LT(part.size(), data.size());
  File log = File::Open(Path("data"), File::Mode::Append);
  ASSERT_TRUE(log.WriteAll(std::string("tail")));
  log.Close();
  EXPECT_EQ(Contents(Path("data")), data + "tail");

  // A file open for reading takes no writes, and says why.
  EXPECT_FALSE(again.WriteAll(std::string("x")));
  EXPECT_EQ(again.Error(), EBADF);
}

TEST_F(FileTest, PathOperations) {
  std::ofstream(Path("file")) << "x";
  int error = 0;
  EXPECT_TRUE(platform::IsWritableDirectory(dir, &error));
  EXPECT_FALSE(platform::IsWritableDirectory(Path("file"), &error));
  EXPECT_EQ(error, ENOTDIR);
  EXPECT_FALSE(platform::IsWritableDirectory(Path("missing"), &error));
  EXPECT_EQ(error, ENOENT);

  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // PathExists holds for a dangling link, so it looks at the link itself, not its target.
  EXPECT_TRUE(platform::PathExists(Path("dangling")));
  EXPECT_FALSE(platform::PathExists(Path("missing"), &error));
  EXPECT_EQ(error, ENOENT);

  EXPECT_TRUE(platform::RenameFile(Path("file"), Path("renamed")));
  EXPECT_TRUE(platform::RemoveFile(Path("renamed")));
  EXPECT_FALSE(fs::exists(Path("renamed")));
  // Removing a file that is already gone still counts as success.
  EXPECT_TRUE(platform::RemoveFile(Path("renamed")));  // already gone
  fs::create_directory(Path("sub"));
  EXPECT_FALSE(platform::RemoveFile(Path("sub"), &error));  // not a file
  EXPECT_NE(error, 0);

  EXPECT_GT(platform::FreeDiskSpace(dir), 0);
  // A path that cannot be queried gives -1.
  EXPECT_EQ(platform::FreeDiskSpace(Path("missing")), -1);
}

}  // namespace
