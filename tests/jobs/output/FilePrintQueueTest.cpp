#include "jobs/output/FilePrintQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/JobsTestSupport.h"
#include "jobs/output/PrintFile.h"
#include "platform/system/File.h"

namespace {

using namespace jobstest;

// A file printer whose Print and Remove are counted; Remove fails while `locked` is set.
class CountingPrintable : public CQVFilePrintable {
 public:
  CountingPrintable(std::string path, std::atomic<int>* prints, std::atomic<bool>* locked)
      : CQVFilePrintable(std::move(path)), prints_(prints), locked_(locked) {}
  BOOL Print() override {
    ++*prints_;
    return TRUE;
  }
  BOOL Remove() override { return *locked_ ? FALSE : CQVFilePrintable::Remove(); }

 private:
  std::atomic<int>* prints_;
  std::atomic<bool>* locked_;
};

// A spooler that holds every new document until it is released: a print system at work.
class SlowSpooler : public FakeSpooler {
 public:
  std::unique_ptr<platform::SpoolerDocument> StartDocument(
      const std::string& printer, const std::string& title, const std::string& user,
      const std::string& format,
      const std::vector<std::pair<std::string, std::string>>& options) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return FakeSpooler::StartDocument(printer, title, user, format, options);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return started >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int started = 0;
};

std::string MakeFile(const std::string& name, const std::string& content) {
  std::string path = PrivateTmpDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

class FilePrintQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { queue.FlushFilePrintQueue(); }

  CFilePrintQueue queue;
};

TEST_F(FilePrintQueueTest, PrintingNeverHoldsTheTimerThread) {
  SlowSpooler spooler;
  const std::string a = MakeFile("a.ps", "%!PS a"), b = MakeFile("b.ps", "%!PS b");
  queue.QueuePrintFile(std::make_unique<CQVFilePrntPS>(spooler, a, "Fake_A", "Letter", "u"));
  queue.QueuePrintFile(std::make_unique<CQVFilePrntPS>(spooler, b, "Fake_A", "", "u"));

  queue.OnFilePrintTimer();  // returns while the print system still works on a
  spooler.WaitStarted(1);
  queue.OnFilePrintTimer();  // no second print while one runs
  queue.OnFilePrintTimer();
  {
    std::lock_guard<std::mutex> lock(spooler.mutex);
    EXPECT_EQ(spooler.started, 1);
  }
  spooler.Release();
  queue.WaitForFilePrint();
  // a is printed and stays until the next delete step.
  EXPECT_EQ(spooler.documents.size(), 1u);
  EXPECT_TRUE(platform::PathExists(a));

  queue.OnFilePrintTimer();  // deletes a, prints b
  queue.WaitForFilePrint();
  EXPECT_FALSE(platform::PathExists(a));
  queue.OnFilePrintTimer();
  EXPECT_FALSE(platform::PathExists(b));
  ASSERT_EQ(spooler.documents.size(), 2u);
  EXPECT_EQ(spooler.documents[0].data, "%!PS a");
  EXPECT_EQ(spooler.documents[0].format, "application/postscript");
  EXPECT_EQ(spooler.documents[0].options,
            (std::vector<std::pair<std::string, std::string>>{{"media", "Letter"}}));
  EXPECT_TRUE(spooler.documents[1].options.empty());
  EXPECT_EQ(spooler.documents[1].state, FakeDocumentRecord::Finished);
}

// A PostScript file goes to its printer as PostScript with its page region as the media
// ("printto"); one the print system does not take so goes once more as it is, to be typed by its
// content with the printer's defaults ("open"); one taken in neither way is not printed.
TEST_F(FilePrintQueueTest, PostScriptFileFallsBackFromPrintToToOpen) {
  struct Case {
    std::vector<std::string> refused;
    BOOL printed;
    const char* format;
  };
  const Case cases[] = {
      {{}, TRUE, "application/postscript"},
      {{"application/postscript"}, TRUE, "application/octet-stream"},
      {{"application/postscript", "application/octet-stream"}, FALSE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused.size());
    FakeSpooler spooler;
    spooler.refusedFormats = c.refused;
    CQVFilePrntPS file(spooler, MakeFile("verb.ps", "%!PS verb"), "Fake_A", "A4", "nobody");
    EXPECT_EQ(file.Print(), c.printed);
    ASSERT_EQ(spooler.documents.size(), c.format ? 1u : 0u);
    if (!c.format) continue;
    EXPECT_EQ(spooler.documents[0].format, c.format);
    EXPECT_EQ(spooler.documents[0].data, "%!PS verb");
    EXPECT_EQ(spooler.documents[0].user, "nobody");
    EXPECT_EQ(spooler.documents[0].options.empty(), c.refused.size() == 1);
    EXPECT_EQ(spooler.documents[0].state, FakeDocumentRecord::Finished);
  }
}

TEST_F(FilePrintQueueTest, LockedFilesStayUntilTheyCanBeDeleted) {
  std::atomic<int> prints{0};
  std::atomic<bool> locked{true};
  const std::string path = MakeFile("locked.pdf", "%PDF");
  queue.QueuePrintFile(std::make_unique<CountingPrintable>(path, &prints, &locked));
  queue.PrintNextQueuedFile();
  queue.WaitForFilePrint();
  EXPECT_EQ(prints, 1);
  for (int i = 0; i < 3; ++i) queue.DeletePrintedFiles();
  EXPECT_TRUE(platform::PathExists(path));
  locked = false;
  queue.DeletePrintedFiles();
  EXPECT_FALSE(platform::PathExists(path));
}

TEST_F(FilePrintQueueTest, ShutDownDeletesPendingFilesUnprinted) {
  std::atomic<int> prints{0};
  std::atomic<bool> locked{false};
  std::vector<std::string> paths;
  for (const char* name : {"p1.ps", "p2.ps", "p3.pdf"}) {
    paths.push_back(MakeFile(name, "x"));
    queue.QueuePrintFile(std::make_unique<CountingPrintable>(paths.back(), &prints, &locked));
  }
  queue.QueuePrintFile(nullptr);
  queue.FlushFilePrintQueue();
  EXPECT_EQ(prints, 0);
  for (const std::string& p : paths) EXPECT_FALSE(platform::PathExists(p)) << p;
}

TEST_F(FilePrintQueueTest, UnreadableFileIsNotPrinted) {
  FakeSpooler spooler;
  // A link where the output file should be is not followed.
  const std::string target = MakeFile("target", "secret");
  const std::string link = PrivateTmpDir() + "/link.pdf";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  queue.QueuePrintFile(std::make_unique<CQVFilePrntPDF>(spooler, link, "Fake_A", "u"));
  queue.OnFilePrintTimer();
  queue.WaitForFilePrint();
  EXPECT_TRUE(spooler.documents.empty());
  queue.OnFilePrintTimer();
  EXPECT_FALSE(platform::PathExists(link));
  EXPECT_EQ(ReadFile(target), "secret");
}

}  // namespace
