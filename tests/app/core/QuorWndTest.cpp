#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"
#include "support/RendererTestSupport.h"

// The hidden window without connections: a property-request time-out that nobody claims is
// killed, SC_CLOSE ends the loop, and message boxes only answer with the suppressed answer.
TEST(QuorWndTest, UnclaimedTimerIsKilledAndCloseQuits) {
  CQvnclntAppImp core;
  CQuorWnd window(core);
  auto& loop = platform::MessageLoop::ForCurrentThread();
  ASSERT_EQ(window.SetTimer(11, 5), 11u);
  ASSERT_EQ(window.SetTimer(TRASH_TIMER_ID, 5), TRASH_TIMER_ID);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  looptest::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
  // The first tick found no connection with request 11 and killed it; timer 1 runs on.
  EXPECT_FALSE(window.KillTimer(11));
  EXPECT_TRUE(window.KillTimer(TRASH_TIMER_ID));

  QvPostMessage(&window, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(loop.Run(), 0);

  EXPECT_EQ(window.ShowMessageBox("Could not write configuration.", "Error", 0x10, 0, 7), 7);
  EXPECT_EQ(window.ShowMessageBoxNoCaption("Operation is not allowed.", 0x10, 0, 1), 1);
}

// A job that its connection handed over to the renderer and that the user then stops (1) or whose
// view is closed (18) is closed once: neither the notification the window posts after the stop
// (4 or 2) nor the binding's unload closes it again.
TEST(QuorWndTest, StoppedHandedOverJobIsClosedOnce) {
  prototest::RendererDir dir;
  setenv("QV_RENDERER_ASYNC", "1", 1);
  setenv("QV_RENDERER_SILENT", "1", 1);
  CQvnclntAppImp core;
  CQuorWnd window(core);
  CQVViewHandler& renderer = core.GetRenderer();
  ASSERT_TRUE(renderer.Load(CQVViewHandler::kLibraryName));
  const std::u16string name = u"Laser";
  QVEMFJobInfo info{};
  info.dwSize = sizeof(info);
  info.pwcsPrinterName = name.c_str();
  info.pwcsDocumentName = name.c_str();
  const struct {
    UINT code;
    BOOL waitPrinted;
    const char* calls;
  } cases[] = {
      {RENDERER_NOTIFY_STOP, TRUE, "open\nclose\n"},
      {RENDERER_NOTIFY_STOP, FALSE, "open\nclose\n"},
      {RENDERER_NOTIFY_VIEW_CLOSED, TRUE, "open\ncloseview\nclose\n"},
      {RENDERER_NOTIFY_VIEW_CLOSED, FALSE, "open\ncloseview\nclose\n"},
  };
  std::vector<QVEMFJOB> jobs;
  for (const auto& c : cases) {
    const QVEMFJOB job = renderer.QVEMFOpenJob(5, &info);
    ASSERT_NE(job, 0);
    jobs.push_back(job);
    renderer.HandOver(job, c.waitPrinted);
    QvPostMessage(&window, WM_RENDERER_NOTIFY, c.code, static_cast<LPARAM>(job));
    platform::MessageLoop::ForCurrentThread().PumpPending();
  }
  renderer.Unload();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(dir.Job(jobs[i], "calls"), cases[i].calls) << cases[i].code << " " << cases[i].waitPrinted;
  }
}
