// Print output against the private print system: what reaches the device, byte for byte.
#include <gtest/gtest.h>

#include "support/JobsTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/output/PrinterObj.h"
#include "platform/print/CupsSpooler.h"
#include "platform/system/File.h"

namespace {

using namespace jobstest;

// Bytes that depend on the seed, so the blocks of one job differ in the capture; (i * 37 + seed)
// >> 1 for i = 1, seed = 1 gives 19.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed) >> 1);
  return s;
}

TEST(PrinterObjCupsTest, RawJobInBlocksArrivesWithTitleAndOwner) {
  // Needs the private print system; cups is the handle used below to add printers and read jobs
  // back.
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Obj_Raw"));
  FakeLookup lookup;
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  lookup.printers = {{11, "Obj_Raw"}};
  // The object gets its printer list, spooler and file queue through the lookup's context; ID 11
  // maps to Obj_Raw.
  CPrinterObj obj(lookup.Context(spooler, queue));
  ASSERT_EQ(obj.OpenPrintStream(11, "carol", "Delivery note 7", 0), 0);
  const std::string blocks[] = {Pattern(10240, 1), Pattern(10240, 2), Pattern(333, 3)};
  std::string all;
  for (int i = 0; i < 3; ++i) {
    // The third argument marks the last block and the fourth the first, so 10240, 10240 and 333
    // bytes go in as first, middle and last.
    ASSERT_EQ(obj.WritePrintStream(B(blocks[i]), U(blocks[i]), i == 2, i == 0), 0);
    all += blocks[i];
  }
  obj.ClosePrintStream();
  const int id = cups->LastJobId("Obj_Raw");
  ASSERT_GT(id, 0);
  // The capture must equal the joined blocks, so none is dropped, reordered or changed on the way.
  EXPECT_EQ(cups->ReadCapture("Obj_Raw", id), all);
  auto job = cups->GetJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->title, "Delivery note 7");
  EXPECT_EQ(job->user, cupsUser());  // the client's own: "TryImpersonification" is off
}

TEST(PrinterObjCupsTest, JobBrokenOffAfterTwoBlocksIsCancelled) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Obj_Broken"));
  FakeLookup lookup;
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  lookup.printers = {{1, "Obj_Broken"}};
  CPrinterObj obj(lookup.Context(spooler, queue));
  ASSERT_EQ(obj.OpenPrintStream(1, "dave", "cut", 0), 0);
  const std::string block = Pattern(4096, 9);
  // Both blocks are sent without the last-block flag, so the job has not ended when the stream
  // closes.
  ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, TRUE), 0);
  ASSERT_EQ(obj.WritePrintStream(B(block), U(block), FALSE, FALSE), 0);
  obj.ClosePrintStream();  // the connection is gone
  const int id = cups->LastJobId("Obj_Broken");
  ASSERT_GT(id, 0);
  // A job that never got its last block is cancelled, not printed, and leaves no capture.
  EXPECT_EQ(cups->WaitForJob(id), IPP_JSTATE_CANCELED);
  EXPECT_FALSE(cups->ReadCapture("Obj_Broken", id));
}

TEST(PrinterObjCupsTest, DefaultIdPrintsOnTheCurrentPrinterUnknownIdFails) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Obj_First"));
  ASSERT_TRUE(cups->AddPrinter("Obj_Current"));
  FakeLookup lookup;
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  lookup.printers = {{1, "Obj_First"}, {2, "Obj_Current"}};
  lookup.current = "Obj_Current";
  CPrinterObj obj(lookup.Context(spooler, queue));
  // ID 42 matches no printer, so opening returns -1 and nothing is printed.
  EXPECT_EQ(obj.OpenPrintStream(42, nullptr, "x", 0), -1);
  // -1 asks for the current printer, which lookup.current names as Obj_Current with ID 2.
  ASSERT_EQ(obj.OpenPrintStream(-1, nullptr, "x", 0), 0);
  const std::string data = "current";
  ASSERT_EQ(obj.WritePrintStream(B(data), U(data), TRUE, TRUE), 0);
  obj.ClosePrintStream();
  EXPECT_EQ(cups->ReadCapture("Obj_Current", cups->LastJobId("Obj_Current")), data);
  // The first printer in the list got no job at all, so the current one really was chosen.
  EXPECT_EQ(cups->LastJobId("Obj_First"), 0);
}

TEST(PrinterObjCupsTest, PdfAndPostScriptJobsPrintAsTheirFormatsAndFilesGo) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  PrivateTmpDir();
  ASSERT_TRUE(cups->AddPrinter("Obj_Files"));
  FakeLookup lookup;
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  lookup.printers = {{1, "Obj_Files"}};
  // With appPrinter on, PDF jobs become output files that are queued for later printing instead of
  // going straight to the spooler.
  lookup.appPrinter = true;
  const std::string pdf = "%PDF-1.4\n" + Pattern(30000, 4) + "\n%%EOF\n";
  const std::string ps = "%!PS-Adobe-3.0\r\n" + Pattern(20000, 5) + "\r\nshowpage\r\n";
  // psJob starts with two marker lines; only ps reaches the printer, and PageRegion=A4 becomes the
  // job's media.
  const std::string psJob = "#QVOGPS Copies=1 PageRegion=A4\r\n%!QVOGPS 2\r\n" + ps;
  struct Case {
    std::string firstBlock, rest, expected, format, media;
  } cases[] = {
      {pdf.substr(0, 100), pdf.substr(100), pdf, "application/pdf", ""},
      {psJob.substr(0, 200), psJob.substr(200), ps, "application/postscript", "A4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Each case starts with an empty client directory, so its one output file can be counted and
    // named.
    std::filesystem::remove_all(ClientDir());
    CPrinterObj obj(lookup.Context(spooler, queue));
    ASSERT_EQ(obj.OpenPrintStream(1, "erin", "Scan", 0), 0);
    // The first block alone holds the start of the data, which decides between a PDF file and a
    // PostScript file.
    ASSERT_EQ(obj.WritePrintStream(B(c.firstBlock), U(c.firstBlock), FALSE, TRUE), 0);
    ASSERT_EQ(obj.WritePrintStream(B(c.rest), U(c.rest), TRUE, FALSE), 0);
    obj.ClosePrintStream();
    // Closing leaves exactly one output file waiting in the client directory for the file print
    // queue.
    ASSERT_EQ(ListDir(ClientDir()).size(), 1u);
    const std::string file = ClientDir() + "/" + ListDir(ClientDir())[0];
    const int before = cups->LastJobId("Obj_Files");

    queue.OnFilePrintTimer();  // starts the print on a worker
    // Waits for the worker so that the new job ID can be read back.
    queue.WaitForFilePrint();
    const int id = cups->LastJobId("Obj_Files");
    // The print step must have made a job beyond the last ID taken before it.
    ASSERT_GT(id, before);
    EXPECT_EQ(cups->ReadCapture("Obj_Files", id), c.expected);
    auto job = cups->GetJob(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->format, c.format);
    EXPECT_EQ(job->user, cupsUser());
    if (!c.media.empty()) {
      EXPECT_EQ(job->media, c.media);
    }

    queue.OnFilePrintTimer();  // the delete step
    // The printed file is removed only by the second timer step.
    EXPECT_FALSE(platform::PathExists(file));
  }
}

TEST(PrinterObjCupsTest, FileWhosePrintFailsIsStillDeleted) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  PrivateTmpDir();
  ASSERT_TRUE(cups->AddPrinter("Obj_Vanishing"));
  FakeLookup lookup;
  platform::CupsSpooler spooler;
  CFilePrintQueue queue;
  lookup.printers = {{1, "Obj_Vanishing"}};
  std::filesystem::remove_all(ClientDir());
  CPrinterObj obj(lookup.Context(spooler, queue));
  // Job type 3 asks for a PostScript output file, named after the document as Gone.ps.
  ASSERT_EQ(obj.OpenPrintStream(1, "u", "Gone", 3), 0);
  const std::string ps = "%!PS\r\nshowpage\r\n";
  ASSERT_EQ(obj.WritePrintStream(B(ps), U(ps), TRUE, TRUE), 0);
  obj.ClosePrintStream();
  ASSERT_EQ(ListDir(ClientDir()), std::vector<std::string>{"Gone.ps"});
  // The printer is removed between queueing and printing, so the print step fails.
  ASSERT_TRUE(cups->RemovePrinter("Obj_Vanishing"));
  queue.OnFilePrintTimer();
  queue.WaitForFilePrint();
  // The delete step runs even after a failed print, leaving the directory empty.
  queue.OnFilePrintTimer();
  EXPECT_TRUE(ListDir(ClientDir()).empty());
}

}  // namespace
