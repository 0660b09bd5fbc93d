// The channel host with the library on a display with a tray (Xvfb with trayer), used with the
// pointer and the keyboard as a person uses it: "&Reload Printers" of the tray icon's menu, once
// while the scheduler answers and twice while it hangs, the box that says so answered or still
// open. Stopped afterwards, the host ends with status 0 every time, with nothing reported by the
// checkers of the instrumented build.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/XInputTestSupport.h"
#include "support/XvfbTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
using qvtest::XInput;

// The toolkit's windows of the library: its application's name.
constexpr const char* kLibraryWindows = "libQVClnt";
// The caption of the library's boxes.
constexpr const char* kBoxCaption = "Quorvane Client";

class ChannelHostTrayTest : public qvtest::ChannelHostTest {
 protected:
  void SetUp() override {
    ChannelHostTest::SetUp();
    if (!qvtest::XvfbDisplay::Available() || !std::filesystem::exists("/usr/bin/trayer"))
      GTEST_SKIP() << "Xvfb, xwininfo or trayer is not installed (tools/install-deps.sh installs them)";
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
  }
  void TearDown() override {
    if (tray > 0) {
      kill(tray, SIGTERM);
      waitpid(tray, nullptr, 0);
    }
    ChannelHostTest::TearDown();
  }

  // Waits up to 20 s for `found` to give a place.
  template <typename Find>
  static std::optional<XInput::Place> WaitFor(Find found) {
    for (int i = 0; i < 200; ++i) {
      if (std::optional<XInput::Place> place = found()) return place;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  pid_t tray = -1;
};

// The host's wait status as a text for a failure's message.
std::string StatusText(int status) {
  if (status == -1) return "still running after 15 s";
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A failed reload's box, answered or left open, used to abort the host at its end ("corrupted
// double-linked list", status 134) while one that succeeded did not.
TEST_F(ChannelHostTrayTest, HostEndsCleanlyAfterReloadsFromTheTray) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Tray"));
  qvtest::XvfbDisplay x;
  ASSERT_TRUE(x.Start(dir, "1280x1024x24")) << x.Output();
  XInput input(x.Display());
  if (!input.Usable()) GTEST_SKIP() << input.Error();
  tray = Spawn({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"},
               dir / "trayer.txt");
  ASSERT_GT(tray, 0);
  ASSERT_TRUE(WaitFor([&] { return XInput::WindowOf(x.Tree(), "panel"); })) << x.TreeText();

  struct Case {
    const char* what;
    bool hang;
    bool answer;
  };
  const Case cases[] = {
      {"the reload succeeds", false, false},
      {"the reload fails, its box answered", true, true},
      {"the reload fails, its box still open at the stop", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StartHost()) << ReadWholeFile(log);
    const std::optional<XInput::Place> icon = WaitFor([&] { return XInput::WindowOf(x.Tree(), kLibraryWindows, "trayer"); });
    ASSERT_TRUE(icon) << x.TreeText();
    const int reloaded = CountLogLines("The printers were reloaded");
    const int failed = CountLogLines("The printers could not be reloaded");
    qvtest::FrozenScheduler scheduler(*cups);
    if (c.hang) ASSERT_TRUE(scheduler.Freeze());
    // The menu at the icon, and its "&Reload Printers" by its key.
    ASSERT_TRUE(input.Click(icon->x + icon->width / 2, icon->y + icon->height / 2, XInput::kRightButton));
    ASSERT_TRUE(WaitFor([&] { return XInput::WindowOf(x.Tree(), kLibraryWindows); })) << x.TreeText();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(input.Key("r"));
    if (c.hang) {
      ASSERT_TRUE(x.WaitForTitle(kBoxCaption)) << x.TreeText() << DebugLog();
      EXPECT_EQ(CountLogLines("The printers could not be reloaded"), failed + 1) << DebugLog();
      if (c.answer) {
        ASSERT_TRUE(input.Key("Return"));
        ASSERT_TRUE(x.WaitForTitle(kBoxCaption, false)) << x.TreeText();
      }
      scheduler.Thaw();
    } else {
      for (int i = 0; i < 200 && CountLogLines("The printers were reloaded") == reloaded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(CountLogLines("The printers were reloaded"), reloaded + 1) << DebugLog();
    }
    const int status = StopService();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status) << "\n" << ReadWholeFile(log);
    EXPECT_EQ(ReadWholeFile(log).find("ERROR: AddressSanitizer"), std::string::npos) << ReadWholeFile(log);
  }
}

}  // namespace
