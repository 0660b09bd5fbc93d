// The toolkit's loop and the message loop on one thread: timer 1, a watched socket, posts from
// another thread and idle work are served while a modal box is open; WM_QUIT ends the box and
// both loops with its code.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <thread>

#include "app/shell/loop/QtLoopBridge.h"
#include "app/shell/program/QtApplicationHost.h"
#include "platform/loop/MessageLoop.h"
#include "platform/loop/Window.h"
#include "support/QtApplicationTestSupport.h"

namespace {

struct CountingWindow : QvWindowObject {
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM) override {
    if (message == WM_TIMER && wParam == 1) ++ticks;
    if (message == WM_USER + 7) ++posts;
    return 0;
  }
  int ticks = 0;
  int posts = 0;
};

}  // namespace

TEST(QtLoopBridgeTest, AModalBoxKeepsTheMessageLoopServedAndQuitEndsBoth) {
  qttest::RequireApplication();
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  CountingWindow window;
  ASSERT_EQ(window.SetTimer(1, 10), 1u);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int reads = 0;
  const std::uint64_t watch = loop.Watch(fds[0], platform::MessageLoop::kWatchRead, [&](std::uint32_t) {
    char c;
    if (read(fds[0], &c, 1) == 1) ++reads;
  });
  long idles = 0;
  loop.SetIdleHandler([&](long) {
    ++idles;
    return FALSE;
  });

  bool boxOpen = false;
  bool boxReturned = false;
  QTimer::singleShot(0, [&] {
    QMessageBox box(QMessageBox::Information, "Quorvane Client", "open");
    boxOpen = true;
    box.exec();
    boxReturned = true;
  });
  // While the box is open: a byte on the socket and posts from another thread.
  std::thread other([&] {
    for (int i = 0; i < 50 && !boxOpen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      QvPostMessage(&window, WM_USER + 7, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.PostQuit(7);
  });
  CQtLoopBridge bridge(loop);
  const int code = bridge.Run();
  other.join();

  EXPECT_EQ(code, 7);
  EXPECT_TRUE(boxOpen);
  EXPECT_TRUE(boxReturned);  // the quit closed the box's loop too
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(window.posts, 3);
  EXPECT_GE(window.ticks, 5);
  EXPECT_GT(idles, 0);
  loop.Unwatch(watch);
  loop.SetIdleHandler({});
  close(fds[0]);
  close(fds[1]);
}

// Without a display the toolkit falls back to the offscreen platform instead of ending the process.
TEST(QtLoopBridgeTest, ThePlatformListEndsWithTheOffscreenStandIn) {
  const char* saved = std::getenv("QT_QPA_PLATFORM");
  const std::string keep = saved ? saved : "";
  unsetenv("QT_QPA_PLATFORM");
  EXPECT_EQ(CQtApplicationHost::PlatformList(), "xcb;offscreen");
  setenv("QT_QPA_PLATFORM", "wayland", 1);
  EXPECT_EQ(CQtApplicationHost::PlatformList(), "wayland;offscreen");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  EXPECT_EQ(CQtApplicationHost::PlatformList(), "offscreen");
  if (saved) setenv("QT_QPA_PLATFORM", keep.c_str(), 1);
  else unsetenv("QT_QPA_PLATFORM");
}
