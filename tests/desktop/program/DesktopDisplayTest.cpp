// The desktop program as a process on a private X server: a tray that starts after the program
// gets its icon, and a peer's flood of messages for the user opens a bounded number of boxes,
// threads and descriptors and leaves the memory bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jobs/replies/MessageBoxLimit.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ScreenshotTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/XvfbTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

// What the kernel counts for a process.
struct Usage {
  long threads = 0;
  long rssKiB = 0;
  long descriptors = 0;
};

Usage UsageOf(pid_t pid) {
  Usage usage;
  std::istringstream status(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) usage.rssKiB = std::stol(line.substr(6));
  }
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++usage.descriptors;
  return usage;
}

class DesktopDisplayTest : public qvtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetValue("WatchPrinters", "REG_DWORD", "0");
  }
  // Starts the desktop program on the private display; false (with the reason in the test's
  // output) when the display or the program does not come up.
  bool StartOnDisplay() {
    if (!x.Start(dir)) {
      ADD_FAILURE() << "Xvfb did not start: " << x.Output();
      return false;
    }
    return StartProgram({qvtest::BinDir() + "qvnclnt32"});
  }
  int Count(const std::string& text) const {
    const std::string all = ReadWholeFile(log);
    int count = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
  }
  qvtest::XvfbDisplay x;
};

// The program starts before the desktop's tray (a panel that starts after the autostart
// programs): it says once that there is none, and the tray that starts later gets the icon.
TEST_F(DesktopDisplayTest, TrayThatStartsLaterGetsTheIcon) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!qvtest::XvfbDisplay::Available() || !shottest::OnPath("trayer"))
    GTEST_SKIP() << "Xvfb, xwininfo or trayer is not installed (tools/install-deps.sh installs them)";
  ASSERT_TRUE(StartOnDisplay()) << ReadWholeFile(log);
  const std::string noTray = "The desktop has no tray";
  EXPECT_EQ(Count(noTray), 1) << ReadWholeFile(log);
  EXPECT_FALSE(x.InsideWindowOf("qvnclnt32", "trayer"));

  const pid_t tray = Spawn({"/usr/bin/trayer", "--edge", "top"}, dir / "trayer.txt");
  ASSERT_GT(tray, 0);
  bool embedded = false;
  for (int i = 0; i < 200 && !embedded; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    embedded = x.InsideWindowOf("qvnclnt32", "trayer");
  }
  EXPECT_TRUE(embedded) << ReadWholeFile(log) << ReadWholeFile(dir / "trayer.txt") << x.TreeText();
  EXPECT_EQ(Count(noTray), 1);
  EXPECT_EQ(StopService(), 0);
  kill(tray, SIGTERM);
  waitpid(tray, nullptr, 0);
}

// 1,800 messages for the user from one server: as many boxes open as one peer may have, every
// further message is confirmed at once without a box; windows, threads and descriptors grow by
// about those boxes, and the memory stays bounded.
TEST_F(DesktopDisplayTest, MessageFloodLeavesBoxesThreadsAndMemoryBounded) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!qvtest::XvfbDisplay::Available()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  ASSERT_TRUE(StartOnDisplay()) << ReadWholeFile(log);
  const int windowsBefore = x.TopLevelWindows("qvnclnt32");
  const Usage before = UsageOf(service);
  const int boxes = static_cast<int>(CMessageBoxLimit::kDefaultPerPeer);
  const std::string text = "Toner low";
  const std::string header = qvtest::CommandHeader("3", 3, static_cast<uint32_t>(text.size()), 2);
  std::vector<int> open;
  for (int i = 0; i < 1800; ++i) {
    SCOPED_TRACE(i);
    const int fd = qvtest::ConnectLoopback(port, 20);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qvtest::ReadByte(fd), 0);
    ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(qvtest::ReadByte(fd), 1) << "the header's acknowledgement";
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    if (i < boxes) {
      // Shown: answered once the user confirms it.
      open.push_back(fd);
      bool shown = false;
      for (int w = 0; w < 200 && !shown; ++w) {
        shown = x.TopLevelWindows("qvnclnt32") >= windowsBefore + i + 1;
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(shown) << ReadWholeFile(log);
      continue;
    }
    const int confirmed = qvtest::ReadByte(fd);
    close(fd);
    ASSERT_EQ(confirmed, 1) << "a message beyond the open boxes is confirmed at once";
  }
  // The connections the test has closed are deleted at the program's next check (timer 1, every
  // second; sooner when the program is idle): their descriptors are counted only until then.
  const long descriptorBound = before.descriptors + 2 * boxes + 16;
  Usage after = UsageOf(service);
  for (int i = 0; i < 60 && after.descriptors > descriptorBound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = UsageOf(service);
  }
  EXPECT_LE(x.TopLevelWindows("qvnclnt32"), windowsBefore + boxes);
  EXPECT_LE(after.threads, before.threads + boxes + 4);
  EXPECT_LE(after.descriptors, descriptorBound);
  EXPECT_LE(after.rssKiB, before.rssKiB + 200 * 1024) << "KiB";
  EXPECT_NE(ReadWholeFile(log).find("not shown"), std::string::npos);
  for (const int fd : open) close(fd);
  EXPECT_EQ(StopService(), 0);
}

}  // namespace
