/*
 * Exercises CPrinterObj against a fake spooler and lookup. It covers choosing a printer by ID,
 * spotting PDF and marker-line PostScript in the first block, and sending raw jobs to the spooler.
 * It also covers writing file jobs into the client directory for the file print queue, and
 * cancelling jobs that are cut short. A job calls OpenPrintStream, then WritePrintStream with
 * blocks flagged first and last, then ClosePrintStream or AbortPrintStream. The fixture empties
 * the client directory before each test and flushes the queue after it.
 */
#include "jobs/output/PrinterObj.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/JobsTestSupport.h"
#include "jobs/output/FilePrintQueue.h"
#include "platform/system/TempDir.h"

namespace {

using namespace jobstest;

class PrinterObjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateTmpDir();
    std::filesystem::remove_all(ClientDir());
  }
  // Flushing drops any file still queued, so the next test starts with an empty queue.
  void TearDown() override { queue.FlushFilePrintQueue(); }

  FakeSpooler spooler;
  FakeLookup lookup;
  CFilePrintQueue queue;
};

TEST(PrinterChoiceTest, IdsAndTheCurrentPrinter) {
  // A listed ID wins. An unknown ID fails. -1 takes the printer whose name equals the current one
  // exactly, else the first in the list. An empty list fails for both -1 and a given ID.
  const std::vector<PrinterIdName> list = {{5, "First"}, {7, "Second"}, {9, "Third"}};
  struct Case {
    int id;
    std::string current;
    std::vector<PrinterIdName> printers;
    bool found;
    int expectedId;
  } cases[] = {
      {7, "", list, true, 7},
      {42, "", list, false, 0},
      {-1, "Third", list, true, 9},
      {-1, "third", list, true, 5},   // names compare exactly
      {-1, "Nowhere", list, true, 5}, // not in the list: the first printer
      {-1, "", {}, false, 0},
      {5, "", {}, false, 0},
  };
  for (const Case& c : cases) {
    int id = 0;
    std::string name;
    // Returns whether a printer was found, and passes its ID and name back through the last two
    // arguments.
    EXPECT_EQ(ChoosePrinterForJob(c.id, c.current, c.printers, id, name), c.found) << c.id;
    if (c.found) {
      EXPECT_EQ(id, c.expectedId) << c.id << " " << c.current;
    }
  }
}

TEST(PrinterObjDetectTest, PdfWithinSevenBytes) {
  struct Case {
    std::string data;
    bool pdf;
  } cases[] = {
      {"%PDF-1.7", true},     {"\r\n\t%PDF-1.4", true}, {"xxxx%PDF", false},
      {"a\0b%PDF", false},    {"%PD", false},           {"", false},
      {std::string("ab%PDF\0", 7), true},
  };
  // %PDF counts only when it lies wholly within the first seven bytes: after CR, LF and tab
  // (offset 3) it does, at offset 4 it does not, and three of its bytes are not enough.
  for (const Case& c : cases) EXPECT_EQ(IsPdfData(B(c.data), U(c.data)), c.pdf) << c.data;
  // Gives the offset just past the first CR LF, where the next line starts: 4 in "ab\r\ncd".
  EXPECT_EQ(FindLineEnd(B(std::string("ab\r\ncd")), 6), 4);
  // LF then CR is no line end, nor is a trailing CR with nothing after it, so the result is -1.
  EXPECT_EQ(FindLineEnd(B(std::string("ab\n\rcd\r")), 7), -1);
}

TEST_F(PrinterObjTest, RawJobGoesToTheSpoolerWithTitleAndOwner) {
  CPrinterObj obj(lookup.Context(spooler, queue));
  // The job is its user's: "TryImpersonification" is on and the account exists.
  obj.SetTryImpersonation(TRUE);
  ASSERT_EQ(obj.OpenPrintStream(1, "nobody", "Report", 0), 0);
  // AppPrinter is off here, so even data that starts like PDF stays a raw spooler job.
  const std::string b1 = "%PDF-1.4 but AppPrinter is off", b2("\0\x01\x02", 3);
  ASSERT_EQ(obj.WritePrintStream(B(b1), U(b1), FALSE, TRUE), 0);
  ASSERT_EQ(obj.WritePrintStream(B(b2), U(b2), TRUE, FALSE), 0);
  obj.ClosePrintStream();
  ASSERT_EQ(spooler.documents.size(), 1u);
  const FakeDocumentRecord& d = spooler.documents[0];
  // The document holds both blocks in order, NUL bytes included.
  EXPECT_EQ(d.data, b1 + b2);
  EXPECT_EQ(d.title, "Report");
  EXPECT_EQ(d.user, "nobody");
  EXPECT_EQ(d.format, "application/vnd.cups-raw");
  // The last-block flag on the second write is what lets the document finish rather than be
  // cancelled.
  EXPECT_EQ(d.state, FakeDocumentRecord::Finished);

  // The next job keeps the names when none are given; an empty document gets the default title.
  ASSERT_EQ(obj.OpenPrintStream(1, nullptr, "", 0), 0);
  ASSERT_EQ(obj.WritePrintStream(B(b2), U(b2), TRUE, TRUE), 0);
  obj.ClosePrintStream();
  ASSERT_EQ(spooler.documents.size(), 2u);
  EXPECT_EQ(spooler.documents[1].title, "Quorvane Job");
  // The user from the first job is kept because this open passes nullptr for it.
  EXPECT_EQ(spooler.documents[1].user, "nobody");
}

TEST_F(PrinterObjTest, BrokenOffJobsAreCancelledNeverEnded) {
  const std::string block = "data";
  {  // connection gone before the last block
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_EQ(obj.OpenPrintStream(1, "u", "d", 0), 0);
    ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, TRUE), 0);
    ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, FALSE), 0);
    obj.ClosePrintStream();
  }
  {  // destroyed with a started document
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_EQ(obj.OpenPrintStream(1, "u", "d", 0), 0);
    ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, TRUE), 0);
  }
  {  // the engine throws the job away
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_EQ(obj.OpenPrintStream(1, "u", "d", 0), 0);
    ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, TRUE), 0);
    obj.AbortPrintStream();
  }
  {  // write error, also on the last block
    // The fake spooler fails a write: the first write still returns 0 and the second one, which is
    // the last block, returns nonzero.
    spooler.failWriteAt = 1;
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_EQ(obj.OpenPrintStream(1, "u", "d", 0), 0);
    ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, TRUE), 0);
    EXPECT_NE(obj.WritePrintStream(B(block), U(block), TRUE, FALSE), 0);
    obj.ClosePrintStream();
  }
  // One document per block above, and not one of them finished.
  ASSERT_EQ(spooler.documents.size(), 4u);
  for (const FakeDocumentRecord& d : spooler.documents)
    EXPECT_EQ(d.state, FakeDocumentRecord::Cancelled);
}

TEST_F(PrinterObjTest, AbortedOrAbandonedFileJobsLeaveNoFile) {
  const std::string ps = "%!PS\r\n";
  // how 0 aborts, 1 closes early, and 2 leaves the end to the destructor; each must remove the
  // half-written file and queue nothing.
  for (int how = 0; how < 3; ++how) {
    {
      CPrinterObj obj(lookup.Context(spooler, queue));
      ASSERT_EQ(obj.OpenPrintStream(1, "u", "Half", 3), 0);
      ASSERT_EQ(obj.WritePrintStream(B(ps), U(ps), FALSE, TRUE), 0);
      // Job type 3 makes a PostScript file, which exists as soon as the first block is written.
      ASSERT_EQ(ListDir(ClientDir()).size(), 1u);
      if (how == 0) obj.AbortPrintStream();
      if (how == 1) obj.ClosePrintStream();  // closed before its last block
    }  // or destroyed without its last block
    EXPECT_TRUE(ListDir(ClientDir()).empty()) << how;
    // Nothing was queued: a print step prints nothing.
    queue.OnFilePrintTimer();
    queue.WaitForFilePrint();
    EXPECT_TRUE(spooler.documents.empty()) << how;
  }
}

TEST_F(PrinterObjTest, PrinterIdsAndErrors) {
  lookup.printers = {{3, "Fake_A"}, {4, "Gone"}};
  lookup.current = "Fake_A";
  CPrinterObj obj(lookup.Context(spooler, queue));
  // nullptr user and document are accepted; -1 picks Fake_A, the current printer, with ID 3.
  EXPECT_EQ(obj.OpenPrintStream(-1, nullptr, nullptr, 0), 0);
  EXPECT_EQ(obj.GetPrinterID(), 3);
  EXPECT_EQ(obj.OpenPrintStream(42, nullptr, nullptr, 0), -1);
  EXPECT_EQ(obj.OpenPrintStream(4, nullptr, nullptr, 0), -1);  // in the list, not in the spooler
  // The same printer opened with job type 1 returns 13 instead of 0.
  EXPECT_EQ(obj.OpenPrintStream(3, nullptr, nullptr, 1), 13);
  std::string datatype = CPrinterObj::GetPreferredRawMode();
  EXPECT_EQ(datatype, "RAW");
  // Writing without an open printer.
  CPrinterObj idle(lookup.Context(spooler, queue));
  // Writing on an object that was never opened returns 6 and starts no spooler document.
  EXPECT_EQ(idle.WritePrintStream(B(datatype), U(datatype), TRUE, TRUE), 6);
  EXPECT_TRUE(spooler.documents.empty());
}

// A first block's content decides where the job goes.
TEST_F(PrinterObjTest, FirstBlockDetection) {
  const std::string ps = "%!PS-Adobe-3.0\r\nshowpage\r\n";
  struct Case {
    const char* what;
    bool appPrinter;
    int jobType;  // requested by the job header
    std::string first;
    int expectedType;
    std::string expectedOutput;  // file content, or the spooler document for type 0
    std::string pageRegion;
  } cases[] = {
      {"pdf at 0, AppPrinter on", true, 0, "%PDF-1.7 x", 2, "%PDF-1.7 x", ""},
      {"pdf at 3, AppPrinter on", true, 0, "\r\n\n%PDF-1.4", 2, "\r\n\n%PDF-1.4", ""},
      {"pdf, AppPrinter off", false, 0, "%PDF-1.7 x", 0, "%PDF-1.7 x", ""},
      {"marker lines", false, 0,
       "#QVOGPS Copies=1 PageRegion=A4 Duplex=None\r\n%!QVOGPS version 2\r\n" + ps, 3, ps, "A4"},
      {"marker, region at line end", true, 0, "#QVOGPS PageRegion=Letter\r\n" + ps, 3, ps,
       "Letter"},
      {"marker without CR LF", false, 0, "#QVOGPS PageRegion=A4 no line end",
       3, "#QVOGPS PageRegion=A4 no line end", ""},
      {"exactly 8 bytes left", false, 0, "#QVOGPS PageRegion=A5\r\n%!QVOGPS", 3, "%!QVOGPS",
       "A5"},
      {"second line without CR LF", false, 0, "#QVOGPS\r\n%!QVOGPS tail", 3,
       "%!QVOGPS tail", ""},
      {"key needs a blank before it", false, 0, "#QVOGPS,PageRegion=A4\r\n" + ps, 3, ps, ""},
      {"job header flag 0x20", false, 3, ps, 3, ps, ""},
      {"flag 0x20 then pdf", true, 3, "%PDF-1.3", 2, "%PDF-1.3", ""},
  };
  // Each case resets the directory, the spooler's documents and AppPrinter, then sends its whole
  // job as one block marked first and last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(ClientDir());
    spooler.documents.clear();
    lookup.appPrinter = c.appPrinter;
    CPrinterObj obj(lookup.Context(spooler, queue));
    // jobType 3 makes a PostScript file even without marker lines, yet PDF data with AppPrinter on
    // still becomes a PDF file.
    ASSERT_EQ(obj.OpenPrintStream(1, "u", "Doc", c.jobType), 0);
    // Marker lines make a PostScript file whatever AppPrinter says, and are stripped only up to
    // each CR LF. A second line without one stays in the file. A first line without one keeps the
    // whole block and gives no page region. PageRegion is read only after a blank, not after a
    // comma.
    ASSERT_EQ(obj.WritePrintStream(B(c.first), U(c.first), TRUE, TRUE), 0);
    // Type 0 is a raw spooler job and is checked before closing; types 2 (PDF file) and 3
    // (PostScript file) are checked after closing.
    if (c.expectedType == 0) {
      ASSERT_EQ(spooler.documents.size(), 1u);
      EXPECT_EQ(spooler.documents[0].data, c.expectedOutput);
      EXPECT_TRUE(ListDir(ClientDir()).empty());
    } else {
      obj.ClosePrintStream();
      EXPECT_TRUE(spooler.documents.empty());  // no spooler document was started
      const std::string name = c.expectedType == 2 ? "Doc.pdf" : "Doc.ps";
      // One job, one output file: a PostScript file given up for PDF is gone.
      EXPECT_EQ(ListDir(ClientDir()), std::vector<std::string>{name});
      EXPECT_EQ(ReadFile(ClientDir() + "/" + name), c.expectedOutput);
      // The marker's page region goes to the print system with the file.
      queue.OnFilePrintTimer();
      queue.WaitForFilePrint();
      ASSERT_EQ(spooler.documents.size(), 1u);
      // No page region means no options at all, not an empty media entry.
      const std::vector<std::pair<std::string, std::string>> media =
          c.pageRegion.empty() ? std::vector<std::pair<std::string, std::string>>{}
                               : std::vector<std::pair<std::string, std::string>>{{"media", c.pageRegion}};
      EXPECT_EQ(spooler.documents[0].options, media);
    }
    queue.FlushFilePrintQueue();
  }
}

TEST_F(PrinterObjTest, PdfJobFailsWhenThePrinterTakesNoPdf) {
  spooler.acceptsPdf = false;
  lookup.appPrinter = true;
  CPrinterObj obj(lookup.Context(spooler, queue));
  ASSERT_EQ(obj.OpenPrintStream(1, "u", "Doc", 0), 0);
  const std::string pdf = "%PDF-1.7";
  // Opening succeeds, but the PDF block fails with 3 because the spooler takes no PDF, and no file
  // is left or queued.
  EXPECT_EQ(obj.WritePrintStream(B(pdf), U(pdf), TRUE, TRUE), 3);
  obj.ClosePrintStream();
  EXPECT_TRUE(ListDir(ClientDir()).empty());
  queue.OnFilePrintTimer();  // nothing was queued
  queue.WaitForFilePrint();
  EXPECT_TRUE(spooler.documents.empty());
}

TEST_F(PrinterObjTest, OutputFilesArePlainExclusiveAndPrivate) {
  // A link planted where the first name would be is never opened; a file of that name is kept.
  ASSERT_FALSE(platform::GetClientTempPath().empty());
  const std::string victim = PrivateTmpDir() + "/victim";
  { std::ofstream(victim) << "keep"; }
  // The link takes Invoice.ps, the name the first job would get.
  ASSERT_EQ(symlink(victim.c_str(), (ClientDir() + "/Invoice.ps").c_str()), 0);

  const std::string ps = "%!PS\r\n";
  // Both Invoice jobs move on to _1 and _2 because the link holds the plain name. Path parts and
  // control bytes become underscores, and ".." becomes "__".
  for (const char* document : {"Invoice", "Invoice", "../../etc/..\x01pass/wd", ".."}) {
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_EQ(obj.OpenPrintStream(1, "u", document, 3), 0) << document;
    ASSERT_EQ(obj.WritePrintStream(B(ps), U(ps), TRUE, TRUE), 0);
    obj.ClosePrintStream();
  }
  EXPECT_EQ(ListDir(ClientDir()), (std::vector<std::string>{"Invoice.ps", "Invoice_1.ps", "Invoice_2.ps", "__.ps",
                                                             "______etc____pass_wd.ps"}));
  // The target of the link still reads "keep", so nothing was written through the link.
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat st;
  ASSERT_EQ(stat(ClientDir().c_str(), &st), 0);
  // The client directory is owner-only, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  queue.FlushFilePrintQueue();
  // Flushed without printing; only the planted link is left.
  EXPECT_EQ(ListDir(ClientDir()), std::vector<std::string>{"Invoice.ps"});
  EXPECT_TRUE(spooler.documents.empty());
}

}  // namespace
