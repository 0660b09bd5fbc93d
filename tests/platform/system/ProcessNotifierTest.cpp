// Messages between the client's processes: a child process posts to this one's target; the same
// user and root are heard, another user is not, and nobody hears its own broadcast. Targets found
// by their title: only in other processes, gone with their process or their title, and of the
// class asked for when one is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop/WindowMessage.h"
#include "platform/system/ProcessNotifier.h"
#include "support/LoopTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kClass = "{test-class}";

class ProcessNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("qvrt-" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    setenv("QV_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QV_RUNTIME_DIR");
    fs::remove_all(m_dir);
  }
  // Runs a child process that joins the class and posts `wParam` to the others, after switching
  // to `uid` when it is not -1; the number of targets it reached. The child ends without closing
  // its target, as a process that dies does.
  static int PostFromChild(WPARAM wParam, int uid = -1) {
    const pid_t child = fork();
    if (child == 0) {
      if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) _exit(100);
      platform::ProcessNotifier sender;
      if (!sender.Create(kClass, {})) _exit(101);
      _exit(sender.Broadcast(WM_USER, wParam, 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs `body` in a child process; its exit code.
  static int InChild(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path m_dir;
};

}  // namespace

TEST_F(ProcessNotifierTest, SameUserIsHeardOwnBroadcastIsNot) {
  int heard = 0;
  WPARAM last = 0;
  platform::ProcessNotifier target;
  ASSERT_TRUE(target.Create(kClass, [&](UINT message, WPARAM wParam, LPARAM) {
    EXPECT_EQ(message, WM_USER);
    last = wParam;
    ++heard;
  })) << target.Error();
  EXPECT_EQ(target.Broadcast(WM_USER, 1, 0), 0);  // alone in its class

  EXPECT_EQ(PostFromChild(0x541231), 1);
  EXPECT_TRUE(looptest::PumpUntil([&] { return heard == 1; }));
  EXPECT_EQ(last, 0x541231u);
  // The child's target is gone with it: the next broadcast removes its socket.
  EXPECT_EQ(target.Broadcast(WM_USER, 2, 0), 0);
  size_t sockets = 0;
  for (const auto& entry : fs::directory_iterator(m_dir / kClass)) sockets += entry.path() != target.Path();
  EXPECT_EQ(sockets, 0u);
}

// Run as root: a child that switched to "nobody" reaches the socket (its permissions are opened
// for the test) but is not heard; its user ID is reported.
TEST_F(ProcessNotifierTest, AnotherUserIsNotHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to post as another user";
  int heard = 0;
  unsigned refusedUid = 0;
  platform::ProcessNotifier target;
  ASSERT_TRUE(target.Create(kClass, [&](UINT, WPARAM, LPARAM) { ++heard; },
                            [&](unsigned uid) { refusedUid = uid; }));
  chmod(m_dir.c_str(), 0777);
  chmod((m_dir / kClass).c_str(), 0777);
  chmod(target.Path().c_str(), 0666);
  const int reached = PostFromChild(0x541231, 65534);
  ASSERT_EQ(reached, 1);
  EXPECT_TRUE(looptest::PumpUntil([&] { return refusedUid != 0; }));
  EXPECT_EQ(refusedUid, 65534u);
  EXPECT_EQ(heard, 0);
}

TEST_F(ProcessNotifierTest, TitlesAreFoundFromOtherProcesses) {
  const std::string title = ".qline Client [Hidden]";
  std::vector<WPARAM> heard;
  platform::ProcessNotifier target;
  ASSERT_TRUE(target.Create(kClass, [&](UINT, WPARAM wParam, LPARAM) { heard.push_back(wParam); }));
  ASSERT_TRUE(target.SetTitle(title)) << target.Error();
  // Its own process never finds it, another one does, under that title only.
  EXPECT_FALSE(platform::ProcessNotifier::FindTitle(title));
  EXPECT_EQ(InChild([&] {
              return platform::ProcessNotifier::FindTitle(title) && !platform::ProcessNotifier::FindTitle(".qline Client") &&
                     platform::ProcessNotifier::PostToTitle(title, {}, WM_SYSCOMMAND, 101, 0);
            }),
            1);
  EXPECT_TRUE(looptest::PumpUntil([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard, std::vector<WPARAM>{101});

  // A process that ended without taking its title away is passed over, and its entry goes.
  EXPECT_EQ(InChild([] {
              platform::ProcessNotifier other;
              return other.Create(kClass, {}) && other.SetTitle("Other [Hidden]") ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(platform::ProcessNotifier::FindTitle("Other [Hidden]"));
  EXPECT_FALSE(platform::ProcessNotifier::PostToTitle("Other [Hidden]", {}, WM_SYSCOMMAND, 101, 0));
  size_t entries = 0;
  for (const auto& folder : fs::directory_iterator(m_dir / "titles")) entries += !fs::is_empty(folder.path());
  EXPECT_EQ(entries, 1u);

  // A renamed target is found under its new title only; a title too long for a name is refused.
  ASSERT_TRUE(target.SetTitle(title + "_"));
  EXPECT_EQ(InChild([&] {
              return !platform::ProcessNotifier::FindTitle(title) && platform::ProcessNotifier::FindTitle(title + "_");
            }),
            1);
  EXPECT_FALSE(target.SetTitle(std::string(121, 'x')));
  EXPECT_NE(target.Error().find("longer than 120"), std::string::npos) << target.Error();
  EXPECT_EQ(InChild([&] { return !platform::ProcessNotifier::FindTitle(title + "_"); }), 1);
}

// A search by title that names a class finds and reaches only a target of that class (a class
// whose name only ends the same is another); one without a class takes any.
TEST_F(ProcessNotifierTest, TitleSearchWithAClassPassesOverTheOtherClass) {
  const std::string title = ".qline Client [Hidden]";
  const std::string mine = "{desktop-class}";
  const std::string theirs = "{library-class}";
  std::vector<WPARAM> heard;
  platform::ProcessNotifier target;
  ASSERT_TRUE(target.Create(mine, [&](UINT, WPARAM wParam, LPARAM) { heard.push_back(wParam); }));
  ASSERT_TRUE(target.SetTitle(title)) << target.Error();
  EXPECT_EQ(InChild([&] {
              int failed = 0;
              failed += !platform::ProcessNotifier::FindTitle(title, mine);
              failed += platform::ProcessNotifier::FindTitle(title, theirs);
              failed += platform::ProcessNotifier::FindTitle(title, "{desktop-class}x");
              failed += platform::ProcessNotifier::FindTitle(title, "class}");
              failed += !platform::ProcessNotifier::FindTitle(title);
              failed += platform::ProcessNotifier::PostToTitle(title, theirs, WM_SYSCOMMAND, 1, 0);
              failed += !platform::ProcessNotifier::PostToTitle(title, mine, WM_SYSCOMMAND, 2, 0);
              return failed;
            }),
            0);
  EXPECT_TRUE(looptest::PumpUntil([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard, std::vector<WPARAM>{2});
}
