// The channel host with the library on a private X server that ends under it: alone (the session's
// display goes, the host stays) and together with the host's stop (a session that ends). The host
// neither aborts nor hangs, a job still arriving when it ends is cancelled, and while it goes on
// without its display it still prints.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ChannelHostTestSupport.h"
#include "support/HeldJobTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/XvfbTestSupport.h"

namespace {

using qvtest::ReadWholeFile;

// The host's wait status as a text for a failure's message.
std::string StatusText(int status) {
  if (status == -1) return "still running after 15 s";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

class ChannelHostDisplayEndTest : public qvtest::HeldJobTest<qvtest::ChannelHostTest> {
 protected:
  void SetUp() override {
    HeldJobTest::SetUp();
    if (!qvtest::XvfbDisplay::Available()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
  }

  // How often `text` stands in the host's output.
  int Occurrences(const std::string& text) const {
    const std::string all = ReadWholeFile(log);
    int count = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
  }

  // The printer that takes the jobs, as the default.
  static bool AddJobPrinter(qvtest::PrivateCups& cups) {
    return cups.AddPrinter(qvtest::kHeldJobPrinter) && cups.SetDefault(qvtest::kHeldJobPrinter);
  }

  // A display of its own, the host with the library on it, and a job that the library holds
  // half sent; false (with the reason in the test's output) when one of them does not come up.
  bool StartOnDisplayWithJobHalfway(qvtest::XvfbDisplay& x, const qvtest::PrivateCups& cups, int& job) {
    if (!x.Start(dir)) {
      ADD_FAILURE() << "Xvfb did not start: " << x.Output();
      return false;
    }
    const int lines = CountLogLines("User interface on the xcb platform");
    if (!StartHost()) {
      ADD_FAILURE() << "the host did not start: " << ReadWholeFile(log);
      return false;
    }
    if (CountLogLines("User interface on the xcb platform") != lines + 1) {
      ADD_FAILURE() << "the library is not on the display: " << DebugLog();
      return false;
    }
    job = StartJobHalfway(cups, port, "Cut off");
    if (job <= 0) ADD_FAILURE() << "no job held: " << ReadWholeFile(log);
    return job > 0;
  }
};

// The display ends while the library runs in its host with a job half sent, with nothing open and
// with its settings sheet open: the library says so and goes on without it, so the host stays and
// prints the next job; stopped afterwards, it ends normally, and the job that was cut off is
// cancelled.
TEST_F(ChannelHostDisplayEndTest, HostGoesOnWithoutItsDisplay) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(AddJobPrinter(*cups));
  for (const bool sheetOpen : {false, true}) {
    SCOPED_TRACE(sheetOpen ? "settings sheet open" : "nothing open");
    qvtest::XvfbDisplay x;
    int cut = 0;
    ASSERT_TRUE(StartOnDisplayWithJobHalfway(x, *cups, cut));
    if (sheetOpen) {
      ASSERT_EQ(RunAndWait({qvtest::BinDir() + "qvcsetup", LibraryPath(), "running"}, dir / "launcher.txt"), 0)
          << ReadWholeFile(dir / "launcher.txt");
      bool shown = false;
      for (int i = 0; i < 200 && !shown; ++i) {
        shown = x.TreeText().find("\"Quorvane Client Manager\"") != std::string::npos;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(shown) << x.TreeText() << DebugLog();
    }

    // The host's output keeps the lines of the first run.
    const std::string ended = ": The display " + x.Display() + " has ended";
    const int before = Occurrences(ended);
    x.Stop();
    bool said = false;
    for (int i = 0; i < 200 && !said; ++i) {
      said = Occurrences(ended) > before;
      if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(said) << StatusText(WaitForExit(service, 100)) << "\n" << ReadWholeFile(log);
    const std::string job = WriteJob("after", 20000, sheetOpen ? 8 : 7);
    EXPECT_EQ(Send({"raw", (dir / "after").string()}), 0) << ReadWholeFile(QueryOutput()) << ReadWholeFile(log);
    const std::vector<std::string> printed = Captured(cups->OutputDir(), qvtest::kHeldJobPrinter, sheetOpen ? 2 : 1);
    EXPECT_NE(std::find(printed.begin(), printed.end(), job), printed.end());

    const int status = StopService();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << ReadWholeFile(log);
    EXPECT_EQ(cups->WaitForJob(cut), IPP_JSTATE_CANCELED);
  }
}

// The toolkit is told to keep its warnings to itself, so the library does not hear the display end
// coming, and the display library ends the process from the library thread: the host ends with
// status 1 as the desktop program does, without an abort or a hang, and the next start cancels the
// job that was cut off.
TEST_F(ChannelHostDisplayEndTest, ProcessEndedFromTheLibraryThreadLeavesItsJobToTheNextStart) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(AddJobPrinter(*cups));
  qvtest::XvfbDisplay x;
  int cut = 0;
  setenv("QT_LOGGING_RULES", "default.warning=false", 1);
  const bool started = StartOnDisplayWithJobHalfway(x, *cups, cut);
  unsetenv("QT_LOGGING_RULES");
  ASSERT_TRUE(started);

  x.Stop();
  const int status = WaitForExit(service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << StatusText(status) << "\n" << ReadWholeFile(log);
  service = -1;
  EXPECT_NE(ReadWholeFile(log).find("The process ends from inside the library thread"), std::string::npos)
      << ReadWholeFile(log);
  EXPECT_EQ(cups->GetJob(cut)->state, IPP_JSTATE_HELD);
  ASSERT_TRUE(StartHost()) << ReadWholeFile(log);
  EXPECT_EQ(cups->WaitForJob(cut), IPP_JSTATE_CANCELED) << ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0);
}

// The display ends and the host is stopped at the same moment (a session that ends), in both
// orders and several times: the host ends normally each time, without an abort or a hang, and the
// job cut off is cancelled.
TEST_F(ChannelHostDisplayEndTest, DisplayEndingWithTheStopEndsTheHostCleanly) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(AddJobPrinter(*cups));
  for (const bool displayFirst : {true, false}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(displayFirst ? "display first" : "stop first") + ", round " + std::to_string(round));
      qvtest::XvfbDisplay x;
      int cut = 0;
      ASSERT_TRUE(StartOnDisplayWithJobHalfway(x, *cups, cut));
      if (displayFirst) x.Stop();
      ASSERT_EQ(kill(service, SIGTERM), 0);
      if (!displayFirst) x.Stop();
      const int status = WaitForExit(service);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << ReadWholeFile(log);
      service = -1;
      EXPECT_EQ(cups->WaitForJob(cut), IPP_JSTATE_CANCELED);
    }
  }
}

}  // namespace
