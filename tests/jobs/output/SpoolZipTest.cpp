#include "jobs/output/SpoolZip.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "support/JobsTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/PrinterObj.h"
#include "platform/print/CupsSpooler.h"

namespace {

using namespace jobstest;

struct Entry {
  std::string name;
  std::string data;
  int method;  // 0 stored, Z_DEFLATED
};

// Writes a ZIP archive of the given entries; the path.
std::string MakeZip(const std::string& file, const std::vector<Entry>& entries) {
  const std::string path = PrivateTmpDir() + "/" + file;
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info = {};
    EXPECT_EQ(zipOpenNewFileInZip(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  e.method, e.method ? Z_DEFAULT_COMPRESSION : 0),
              ZIP_OK);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    spooler.documents.clear();
    const std::string data = Data(c.size);
    const std::string spool = MakeZip("spool.zip", {{"job.prn", data, c.method}});
    CPrinterObj obj(lookup.Context(spooler, queue));
    EXPECT_TRUE(PrintSpoolZip(obj, 1, spool, 0x10));
    ASSERT_EQ(spooler.documents.size(), 1u);
    EXPECT_EQ(spooler.documents[0].data, data);
    EXPECT_EQ(spooler.documents[0].writes, c.pieces);
    EXPECT_EQ(spooler.documents[0].state, FakeDocumentRecord::Finished);
    EXPECT_FALSE(CPrintFile::PathExists(spool));
    EXPECT_TRUE(ListDir(ClientDir()).empty());
  }
}

TEST_F(SpoolZipTest, EmptyEntryOpensThePrinterWithoutADocument) {
  const std::string spool = MakeZip("empty.zip", {{"job.prn", "", 0}});
  CPrinterObj obj(lookup.Context(spooler, queue));
  EXPECT_TRUE(PrintSpoolZip(obj, 1, spool, 1));
  EXPECT_TRUE(spooler.documents.empty());
}

TEST_F(SpoolZipTest, BadArchivesPrintNothingAndLeaveNothing) {
  const std::string good = MakeZip("good.zip", {{"job.prn", Data(3000), 0}});
  const std::string bytes = ReadFile(good);
  std::string badCrc = bytes;
  badCrc[30 + 7 + 100] ^= 0x55;  // a byte of the stored data (local header 30 + name 7)
  const std::string notZip = "%!PS-Adobe-3.0\nnot an archive\n";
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
    if (!c.raw.empty() || c.entries.empty()) {
      spool = PrivateTmpDir() + "/raw.zip";
      std::ofstream(spool, std::ios::binary) << c.raw;
    } else {
      spool = MakeZip("bad.zip", c.entries);
    }
    CPrinterObj obj(lookup.Context(spooler, queue));
    EXPECT_FALSE(PrintSpoolZip(obj, 1, spool, 2));
    EXPECT_TRUE(spooler.documents.empty());
    EXPECT_FALSE(CPrintFile::PathExists(spool));
    EXPECT_TRUE(ListDir(ClientDir()).empty());
    EXPECT_FALSE(CPrintFile::PathExists("/tmp/qv-abs-entry"));
    EXPECT_FALSE(CPrintFile::PathExists("../x"));
  }
}

TEST_F(SpoolZipTest, ExtractionChecksSizeAndCrc) {
  const std::string good = MakeZip("crc.zip", {{"job.prn", Data(3000), 0}});
  std::string bytes = ReadFile(good);
  bytes[30 + 7 + 100] ^= 0x55;
  std::ofstream(good, std::ios::binary) << bytes;
  unzFile archive = unzOpen64(good.c_str());
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(unzGoToFirstFile(archive), UNZ_OK);
  const std::string out = PrivateTmpDir() + "/crc.out";
  platform::File file = platform::File::Open(out, platform::File::Mode::Replace);
  EXPECT_EQ(ExtractCurrentFile(archive, file, kMaxSpoolExtractBytes), UNZ_CRCERROR);
  // A write that fails is a short write.
  file = platform::File::Open(out, platform::File::Mode::Read);
  ASSERT_EQ(unzGoToFirstFile(archive), UNZ_OK);
  EXPECT_EQ(ExtractCurrentFile(archive, file, kMaxSpoolExtractBytes), UNZ_ERRNO);
  file.Close();
  unzClose(archive);


  const std::string bomb = MakeZip("bomb.zip", {{"zeros", std::string(1 << 20, '\0'), Z_DEFLATED}});
  const std::string bombOut = PrivateTmpDir() + "/bomb.out";
  EXPECT_EQ(ExtractZipFile(bombOut, bomb, 64 * 1024), 0);
  EXPECT_EQ(ExtractZipFile(bombOut, bomb, 1 << 20), 1);
  EXPECT_EQ(ReadFile(bombOut), std::string(1 << 20, '\0'));
}

TEST_F(SpoolZipTest, UnknownPrinterPrintsNothing) {
  const std::string spool = MakeZip("s.zip", {{"job.prn", "abc", 0}});
  CPrinterObj obj(lookup.Context(spooler, queue));
  EXPECT_FALSE(PrintSpoolZip(obj, 99, spool, 3));
  EXPECT_TRUE(spooler.documents.empty());
  EXPECT_FALSE(CPrintFile::PathExists(spool));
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
    const std::string data = Data(25000 + method);
    const std::string spool = MakeZip("cups.zip", {{"print.prn", data, method}});
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_TRUE(PrintSpoolZip(obj, 4, spool, 5));
    EXPECT_EQ(cups->ReadCapture("Zip_Out", obj.GetSpoolerJobId()), data) << method;
  }
}

}  // namespace
