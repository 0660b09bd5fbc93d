// The library's texts come from its language module, chosen by "Lang" as the programs choose
// theirs: a module of another language beside the library, of the library's version, names the
// settings sheet, in a host that started the library and in the settings entry's launcher; the
// real library and its launcher as processes on a private X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/XvfbTestSupport.h"

namespace {

namespace fs = std::filesystem;

class LibraryLanguageTest : public qvtest::ChannelHostTest {
 protected:
  qvtest::XvfbDisplay x;
};

}  // namespace

TEST_F(LibraryLanguageTest, SheetIsNamedByTheChosenModule) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!qvtest::XvfbDisplay::Available()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  ASSERT_TRUE(x.Start(dir)) << x.Output();
  const fs::path lib = dir / "lib";
  fs::create_directories(lib);
  fs::copy_file(LibraryPath(), lib / "libQVClnt.so");
  const std::string library = (lib / "libQVClnt.so").string();
  // "Lang" names a module of the library's own name and version.
  const std::string caption = "Quorvane Klientverwaltung";
  std::ofstream(lib / "libQVClntQVDE.lng") << "version\t" << QV_VERSION_STRING << "\n42\t" << caption << "\n";
  SetValue("Lang", "REG_SZ", "QVDE");
  EnableDebugLog();

  // The library that a host started shows its sheet when the settings entry asks for it.
  ASSERT_TRUE(StartHostProgram({qvtest::BinDir() + "qvchannelhost", "--port", std::to_string(port), library}))
      << qvtest::ReadWholeFile(log);
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvcsetup", library, "running"}, dir / "launcher.txt"), 0)
      << qvtest::ReadWholeFile(dir / "launcher.txt");
  EXPECT_TRUE(x.WaitForTitle(caption)) << x.TreeText() << DebugLog();
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
  ASSERT_TRUE(x.WaitForTitle(caption, false)) << x.TreeText();

  // The settings entry with an empty command line shows the sheet in the launcher.
  const pid_t launcher = Spawn({qvtest::BinDir() + "qvcsetup", library}, dir / "launcher.txt");
  ASSERT_GT(launcher, 0);
  EXPECT_TRUE(x.WaitForTitle(caption)) << x.TreeText() << qvtest::ReadWholeFile(dir / "launcher.txt") << DebugLog();
  kill(launcher, SIGKILL);
  waitpid(launcher, nullptr, 0);

  // The host, the launcher asking the running library and the launcher with the sheet.
  EXPECT_EQ(CountLogLines("libQVClntQVDE.lng selected"), 3) << DebugLog();
}
