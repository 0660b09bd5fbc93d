// The settings entry's launcher qvcsetup as a process on a private X server, as a user starts it:
// shown and ended without OK, its sheet leaves the stored printers and their revision as the run
// before left them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/XvfbTestSupport.h"

namespace {

class LibrarySettingsEntryTest : public qvtest::ChannelHostTest {
 protected:
  // "PrinterRevision" of the machine's and the user's settings, as the settings tool shows them.
  std::string StoredRevisions() {
    std::string revisions;
    for (const char* key : {"HKLM\\SOFTWARE\\Quorvane\\Client", "HKCU\\Software\\AppDataLow\\Software\\Quorvane\\Client"}) {
      const auto out = dir / "qvreg.txt";
      std::filesystem::remove(out);
      RunAndWait({qvtest::BinDir() + "qvreg", "query", key, "/v", "PrinterRevision"}, out);
      revisions += qvtest::ReadWholeFile(out);
    }
    return revisions;
  }

  // Starts the launcher with the sheet and ends it once the sheet shows; what the store held
  // while it showed.
  std::string ShowAndEnd() {
    const pid_t launcher = Spawn({qvtest::BinDir() + "qvcsetup", LibraryPath()}, dir / "launcher.txt");
    EXPECT_TRUE(x.WaitForTitle("Quorvane Client Manager"))
        << x.TreeText() << qvtest::ReadWholeFile(dir / "launcher.txt");
    const std::string revisions = StoredRevisions();
    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    return revisions;
  }

  qvtest::XvfbDisplay x;
};

}  // namespace

TEST_F(LibrarySettingsEntryTest, SheetWithoutOkLeavesThePrinterRevision) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!qvtest::XvfbDisplay::Available()) GTEST_SKIP() << "Xvfb or xwininfo is not installed";
  ASSERT_TRUE(cups->AddPrinter("VC_Revision"));
  ASSERT_TRUE(x.Start(dir)) << x.Output();
  // The first start lists the scheduler's printers, which the store did not hold yet.
  const std::string first = ShowAndEnd();
  ASSERT_NE(first.find("PrinterRevision"), std::string::npos) << first << qvtest::ReadWholeFile(dir / "launcher.txt");
  EXPECT_EQ(ShowAndEnd(), first);
  EXPECT_EQ(StoredRevisions(), first);
}
