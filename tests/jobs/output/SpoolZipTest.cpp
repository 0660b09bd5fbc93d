/*
 * Builds ZIP spool files with minizip and hands them to PrintSpoolZip, which extracts the single
 * entry and prints it through a CPrinterObj. The printing goes to a fake spooler or to the private
 * print system. The tests check that the entry arrives in writes of 10240 bytes, and that a bad
 * archive prints nothing. They check that the spool file and the client directory are left empty,
 * and that extraction keeps to size, CRC, free-space and stop bounds. ExtractCurrentFile,
 * ExtractZipFile and MakeDirPath are also checked on their own.
 */
#include "jobs/output/SpoolZip.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "support/JobsTestSupport.h"
#include "foundation/log/DebugLog.h"
#include "support/LogCaptureTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/PrinterObj.h"
#include "platform/print/CupsSpooler.h"
#include "platform/system/File.h"

namespace {

using namespace jobstest;

struct Entry {
  std::string name;
  std::string data;
  int method;  // 0 stored, Z_DEFLATED
};

// Writes a ZIP archive of the given entries; the path.
std::string MakeZip(const std::string& file, const std::vector<Entry>& entries) {
  // Archives live in the private temp directory under the given name, so a later call with the
  // same name replaces the earlier archive.
  const std::string path = PrivateTmpDir() + "/" + file;
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info = {};
    // Level 0 for stored entries and the default level for deflated ones; the file info is all
    // zero.
    EXPECT_EQ(zipOpenNewFileInZip(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  e.method, e.method ? Z_DEFAULT_COMPRESSION : 0),
              ZIP_OK);
    // An empty entry gets no write call and stays zero-length.
    if (!e.data.empty()) {
      EXPECT_EQ(zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())),
                ZIP_OK);
    }
    EXPECT_EQ(zipCloseFileInZip(zf), ZIP_OK);
  }
  EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
  return path;
}

std::string Data(std::size_t n) {
  std::string s(n, '\0');
  // Varied bytes from (i * i + 7 * i) & 0xff: index 2 gives 18.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * i + 7 * i) & 0xff);
  return s;
}

class SpoolZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateTmpDir();
    std::filesystem::remove_all(ClientDir());
  }
  FakeSpooler spooler;
  FakeLookup lookup;
  CFilePrintQueue queue;
};

TEST_F(SpoolZipTest, PrintsTheEntryInPiecesOfTenKilobytes) {
  struct Case {
    std::size_t size;
    int method;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {20480, 0, {10240, 10240}},
      {20481, Z_DEFLATED, {10240, 10240, 1}},
      {5, Z_DEFLATED, {5}},
  };
  // Pieces are counted on the uncompressed data: 20481 bytes give 10240, 10240 and 1 whether
  // stored or deflated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    spooler.documents.clear();
    const std::string data = Data(c.size);
    const std::string spool = MakeZip("spool.zip", {{"job.prn", data, c.method}});
    CPrinterObj obj(lookup.Context(spooler, queue));
    // Returns true once the entry is printed on printer 1.
    EXPECT_TRUE(PrintSpoolZip(obj, 1, spool, 0x10));
    ASSERT_EQ(spooler.documents.size(), 1u);
    EXPECT_EQ(spooler.documents[0].data, data);
    EXPECT_EQ(spooler.documents[0].writes, c.pieces);
    EXPECT_EQ(spooler.documents[0].state, FakeDocumentRecord::Finished);
    // The spool file is removed after printing, and no output file is left in the client
    // directory.
    EXPECT_FALSE(platform::PathExists(spool));
    EXPECT_TRUE(ListDir(ClientDir()).empty());
  }
}

TEST_F(SpoolZipTest, EmptyEntryOpensThePrinterWithoutADocument) {
  const std::string spool = MakeZip("empty.zip", {{"job.prn", "", 0}});
  CPrinterObj obj(lookup.Context(spooler, queue));
  // A zero-length entry still counts as success, yet the spooler never gets a document.
  EXPECT_TRUE(PrintSpoolZip(obj, 1, spool, 1));
  EXPECT_TRUE(spooler.documents.empty());
}

TEST_F(SpoolZipTest, BadArchivesPrintNothingAndLeaveNothing) {
  const std::string good = MakeZip("good.zip", {{"job.prn", Data(3000), 0}});
  const std::string bytes = ReadFile(good);
  std::string badCrc = bytes;
  badCrc[30 + 7 + 100] ^= 0x55;  // a byte of the stored data (local header 30 + name 7)
  const std::string notZip = "%!PS-Adobe-3.0\nnot an archive\n";
  // An archive with no entries, read back as raw bytes for the raw cases.
  const std::string noEntries = ReadFile(MakeZip("none.zip", {}));
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // an archive of these, or
    std::string raw;             // these bytes
  } cases[] = {
      {"directory entry ../x", {{"../x/", "", 0}}, ""},
      {"entry under ..", {{"../x", "data", 0}}, ""},
      {"absolute name", {{"/tmp/qv-abs-entry", "data", Z_DEFLATED}}, ""},
      {"backslash absolute name", {{"\\x\\y", "data", 0}}, ""},
      {"plain directory entry", {{"dir/", "", 0}}, ""},
      {"two entries", {{"a.prn", "a", 0}, {"b.prn", "b", 0}}, ""},
      {"name of 256 bytes", {{std::string(256, 'n'), "data", 0}}, ""},
      {"name of 300 bytes", {{std::string(300, 'n'), "data", Z_DEFLATED}}, ""},
      {"no entries", {}, noEntries},
      {"bad CRC", {}, badCrc},
      {"truncated transfer", {}, bytes.substr(0, bytes.size() - 30)},
      {"truncated in the data", {}, bytes.substr(0, 1000)},
      {"not a ZIP file", {}, notZip},
      {"empty spool file", {}, std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spooler.documents.clear();
    std::string spool;
    // A case with raw bytes, or with neither entries nor bytes (the empty spool file), is written
    // as is; the others become archives.
    if (!c.raw.empty() || c.entries.empty()) {
      spool = PrivateTmpDir() + "/raw.zip";
      std::ofstream(spool, std::ios::binary) << c.raw;
    } else {
      spool = MakeZip("bad.zip", c.entries);
    }
    CPrinterObj obj(lookup.Context(spooler, queue));
    // Every case here is refused: names leading out or absolute, directory entries, two entries,
    // names of 256 bytes or more, a CRC error, truncation, non-ZIP data and an empty file.
    EXPECT_FALSE(PrintSpoolZip(obj, 1, spool, 2));
    EXPECT_TRUE(spooler.documents.empty());
    EXPECT_FALSE(platform::PathExists(spool));
    EXPECT_TRUE(ListDir(ClientDir()).empty());
    // Nothing was written outside the directory: neither the absolute entry's path nor ../x
    // exists.
    EXPECT_FALSE(platform::PathExists("/tmp/qv-abs-entry"));
    EXPECT_FALSE(platform::PathExists("../x"));
  }
}

TEST_F(SpoolZipTest, ExtractionChecksSizeAndCrc) {
  const std::string good = MakeZip("crc.zip", {{"job.prn", Data(3000), 0}});
  std::string bytes = ReadFile(good);
  // Flips the same byte of stored data as in the bad-CRC case above.
  bytes[30 + 7 + 100] ^= 0x55;
  std::ofstream(good, std::ios::binary) << bytes;
  unzFile archive = unzOpen64(good.c_str());
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(unzGoToFirstFile(archive), UNZ_OK);
  const std::string out = PrivateTmpDir() + "/crc.out";
  platform::File file = platform::File::Open(out, platform::File::Mode::Replace);
  // With default bounds ({}), the flipped byte is reported as UNZ_CRCERROR.
  EXPECT_EQ(ExtractCurrentFile(archive, file, {}), UNZ_CRCERROR);
  // A write that fails is a short write.
  file = platform::File::Open(out, platform::File::Mode::Read);
  ASSERT_EQ(unzGoToFirstFile(archive), UNZ_OK);
  // A file opened only for reading takes no data, so the result is UNZ_ERRNO.
  EXPECT_EQ(ExtractCurrentFile(archive, file, {}), UNZ_ERRNO);
  file.Close();
  unzClose(archive);


  // One MiB of zeros deflates to a small archive, so the bound has to act on the extracted size.
  const std::string bomb = MakeZip("bomb.zip", {{"zeros", std::string(1 << 20, '\0'), Z_DEFLATED}});
  const std::string bombOut = PrivateTmpDir() + "/bomb.out";
  // A 64 KiB bound is below the entry's 1 MiB, so extraction returns 0; at exactly 1 MiB it
  // returns 1 and the output is whole.
  EXPECT_EQ(ExtractZipFile(bombOut, bomb, {64 * 1024}), 0);
  EXPECT_EQ(ExtractZipFile(bombOut, bomb, {1 << 20}), 1);
  EXPECT_EQ(ReadFile(bombOut), std::string(1 << 20, '\0'));
}

// An output whose directories are missing is extracted once MakeDirPath has made them, but only
// for an entry named with a directory part, as the archive's writer left it; the entry's name
// never names the output.
TEST_F(SpoolZipTest, MissingOutputDirectoriesAreMadeForAnEntryWithADirectoryPart) {
  struct Case {
    const char* entry;
    int extracted;
  };
  // Forward and back slashes both count as a directory part.
  for (const Case c : {Case{"jobs/job.prn", 1}, Case{"jobs\\job.prn", 1}, Case{"job.prn", 0}}) {
    SCOPED_TRACE(c.entry);
    const std::string base = PrivateTmpDir() + "/made";
    std::filesystem::remove_all(base);
    const std::string zip = MakeZip("dirs.zip", {{c.entry, Data(500), Z_DEFLATED}});
    const std::string out = base + "/a/b/out.prn";
    // ExtractZipFile returns 1 on success and 0 on failure.
    EXPECT_EQ(ExtractZipFile(out, zip), c.extracted);
    // Without a directory part the missing a/b is not made, so nothing can be read back.
    EXPECT_EQ(ReadFile(out), c.extracted ? Data(500) : "");
    EXPECT_EQ(platform::PathExists(base), c.extracted == 1);
    EXPECT_FALSE(platform::PathExists(base + "/a/b/jobs"));
  }
  std::filesystem::remove_all(PrivateTmpDir() + "/made");
}

TEST_F(SpoolZipTest, MakeDirPathMakesEveryLevel) {
  const std::string base = PrivateTmpDir() + "/levels";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::ofstream(base + "/file") << "x";
  struct Case {
    std::string path;
    BOOL made;
  };
  const Case cases[] = {
      {base + "/a/b/c/", TRUE},     // a trailing "/" is dropped, every level made
      {base + "/a/b/c", TRUE},      // there already
      {base + "/a/d", TRUE},        // one level below an existing one
      {base + "/file/x", FALSE},    // a level that is no directory
      {base + "/file", FALSE},      // the path itself is no directory
      {"", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // TRUE when the whole path is a directory afterwards, whether made now or already there; an
    // empty path is FALSE.
    EXPECT_EQ(MakeDirPath(c.path), c.made);
  }
  // Levels made here are owner-only: read, write and search for the owner, nothing for others.
  EXPECT_EQ(std::filesystem::status(base + "/a/b/c").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(base);
}

// The entry must fit into the free space with a small margin, whatever its size: a small entry
// fits on a small file system, and the log says how much was missing.
TEST_F(SpoolZipTest, FreeSpaceBoundScalesWithTheEntry) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR));
  const std::string name(kMaxSpoolEntryName, 'e');  // the longest name taken
  const std::string data = Data(1000);
  struct Case {
    std::uint64_t freeBytes;
    bool printed;
  } cases[] = {
      {1000 + kSpoolFreeSpaceMargin, true},
      {1000 + kSpoolFreeSpaceMargin - 1, false},
      {kFreeSpaceUnknown, true},
  };
  // The bound is the entry's size plus kSpoolFreeSpaceMargin. Exactly that much free prints, one
  // byte less is refused, and kFreeSpaceUnknown prints as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freeBytes);
    spooler.documents.clear();
    const std::string spool = MakeZip("fit.zip", {{name, data, Z_DEFLATED}});
    CPrinterObj obj(lookup.Context(spooler, queue));
    SpoolExtractBounds bounds;
    bounds.freeBytes = c.freeBytes;
    EXPECT_EQ(PrintSpoolZip(obj, 1, spool, 6, bounds), c.printed);
    EXPECT_EQ(spooler.documents.size(), c.printed ? 1u : 0u);
    // Printed or refused, no output file stays in the client directory.
    EXPECT_TRUE(ListDir(ClientDir()).empty());
  }
  const std::vector<std::string> lines = log.Texts();
  // The refusal log names the free bytes and a shortfall of 1, and it must appear once, for the
  // one refused case.
  const std::string missing = "of 1000 bytes does not fit: " + std::to_string(1000 + kSpoolFreeSpaceMargin - 1) +
                              " bytes free, 1 more needed";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(missing) != std::string::npos; }),
            1);
}

// A stop set while the job runs: nothing is printed.
TEST_F(SpoolZipTest, StopEndsTheJobUnprinted) {
  const std::string spool = MakeZip("stop.zip", {{"job.prn", Data(50000), Z_DEFLATED}});
  CPrinterObj obj(lookup.Context(spooler, queue));
  // stop is already true when the job starts, so it ends before any document and still removes the
  // spool file.
  std::atomic<bool> stop{true};
  SpoolExtractBounds bounds;
  bounds.stop = &stop;
  EXPECT_FALSE(PrintSpoolZip(obj, 1, spool, 7, bounds));
  EXPECT_TRUE(spooler.documents.empty());
  EXPECT_FALSE(platform::PathExists(spool));
  EXPECT_TRUE(ListDir(ClientDir()).empty());
}

TEST_F(SpoolZipTest, UnknownPrinterPrintsNothing) {
  const std::string spool = MakeZip("s.zip", {{"job.prn", "abc", 0}});
  CPrinterObj obj(lookup.Context(spooler, queue));
  // ID 99 matches no printer of the lookup; the spool file is still removed.
  EXPECT_FALSE(PrintSpoolZip(obj, 99, spool, 3));
  EXPECT_TRUE(spooler.documents.empty());
  EXPECT_FALSE(platform::PathExists(spool));
  EXPECT_TRUE(ListDir(ClientDir()).empty());
}

TEST(SpoolZipCupsTest, StoredAndDeflatedEntriesArriveByteForByte) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  PrivateTmpDir();
  ASSERT_TRUE(cups->AddPrinter("Zip_Out"));
  FakeLookup lookup;
  lookup.printers = {{4, "Zip_Out"}};
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  for (int method : {0, Z_DEFLATED}) {
    // Sizes differ by method (25000 and 25000 + Z_DEFLATED), so each run has its own data.
    const std::string data = Data(25000 + method);
    const std::string spool = MakeZip("cups.zip", {{"print.prn", data, method}});
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_TRUE(PrintSpoolZip(obj, 4, spool, 5));
    // Each entry, stored or deflated, must reach the print system byte for byte.
    EXPECT_EQ(cups->ReadCapture("Zip_Out", cups->LastJobId("Zip_Out")), data) << method;
  }
}

}  // namespace
