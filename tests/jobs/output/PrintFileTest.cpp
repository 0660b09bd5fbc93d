/*
 * Checks the output-file helpers of CPrintFile: joining paths, numbering names that are taken,
 * turning a document name into a plain file name, and one object's create, write and close cycle.
 * The lifecycle test depends on its order. A write before any file is open fails, and a failed
 * create keeps no name. A second create replaces the unfinished first file. After close, writes
 * fail again while the name stays readable.
 */
#include "jobs/output/PrintFile.h"

#include <gtest/gtest.h>

#include "support/JobsTestSupport.h"
#include "platform/system/File.h"

namespace {

TEST(PrintFileTest, NamesAndPaths) {
  EXPECT_EQ(CPrintFile::JoinPath("/tmp/q", "a"), "/tmp/q/a");
  EXPECT_EQ(CPrintFile::JoinPath("/tmp/q/", "a"), "/tmp/q/a");
  // An empty directory gives the bare name, with no separator in front.
  EXPECT_EQ(CPrintFile::JoinPath("", "a"), "a");
  EXPECT_EQ(CPrintFile::MakeUniquePrintFileName("/d/Doc", "pdf", 0), "/d/Doc.pdf");
  // A nonzero counter goes between stem and extension after an underscore, while 0 adds nothing: 1
  // turns /d/Doc into /d/Doc_1.pdf.
  EXPECT_EQ(CPrintFile::MakeUniquePrintFileName("/d/Doc", "pdf", 1), "/d/Doc_1.pdf");

  struct Case {
    std::string document, plain;
  } cases[] = {
      {"Report 2024.xlsx", "Report 2024.xlsx"},
      {"a/b\\c", "a_b_c"},
      {"..", "__"},
      {".hidden", "_hidden"},
      {"x...y", "x___y"},
      {std::string("tab\there\nnul\0x", 14), "tab_here_nul_x"},
      {"", "Quorvane Job"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      // Cut to 200 bytes, never inside a UTF-8 sequence: 199 bytes, then a 2-byte letter.
      {std::string(199, 'a') + "\xC3\xBC" + "tail", std::string(199, 'a')},
  };
  // Slashes, backslashes, tabs, newlines and NUL each become one underscore, as does each dot of a
  // leading dot or a run of dots, while the single dot in "Report 2024.xlsx" stays; an empty name
  // gets a default.
  for (const Case& c : cases) EXPECT_EQ(CPrintFile::MakePlainFileName(c.document), c.plain);
}

TEST(PrintFileTest, OutputFileLifecycle) {
  const std::string dir = jobstest::PrivateTmpDir();
  CPrintFile file;
  EXPECT_EQ(file.WritePrintFile("x", 1), -1);  // no file open
  // The directory does not exist, so creation returns a nonzero code and no file name is kept.
  EXPECT_NE(file.CreatePrintFile("Doc", dir + "/missing-dir", "ps"), 0u);
  EXPECT_TRUE(file.GetPrintFileName().empty());

  ASSERT_EQ(file.CreatePrintFile("Life", dir, "ps"), 0u);
  const std::string first = file.GetPrintFileName();
  EXPECT_EQ(file.WritePrintFile("abc", 3), 0);
  // A second output file never leaks the first: the unfinished one is deleted.
  ASSERT_EQ(file.CreatePrintFile("Life", dir, "pdf"), 0u);
  EXPECT_FALSE(platform::PathExists(first));
  EXPECT_EQ(file.WritePrintFile("%PDF", 4), 0);
  // Closing ends writing (the next write is -1), but the name of the finished file stays
  // available.
  file.ClosePrintFile();
  EXPECT_EQ(file.WritePrintFile("x", 1), -1);
  EXPECT_EQ(jobstest::ReadFile(file.GetPrintFileName()), "%PDF");  // the path stays
  // Cleanup: the finished file belongs to the test and is not deleted by close.
  std::remove(file.GetPrintFileName().c_str());
}

}  // namespace
