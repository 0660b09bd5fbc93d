// The desktop program's settings: "Confi&gure" and a double click on the tray icon open the sheet
// over the running client, the Advanced page's "&Close" ends the program (the program runs in this
// process, offscreen); /GUI and /config are refused to a user who is no administrator only where
// "RestrictGUI" is set, and "AdminOnly" takes "&Close" from such a user's tray menu (the real
// program and the window's menu run as "nobody").
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QPushButton>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/service/ServiceInstaller.h"
#include "app/ui/sheet/Advanced.h"
#include "desktop/app/DesktopApp.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/modules/ClientBuild.h"
#include "platform/loop/Window.h"
#include "printers/list/PrinterList.h"
#include "support/InProcessProgramTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/QtTestSupport.h"
#include "support/RemoteConfigTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

using qvtest::InProcessProgram;
using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// The per-user builds keep their settings in the user's low-integrity branch.
constexpr const char* kUserClientKey = "HKCU\\Software\\AppDataLow\\Software\\Quorvane\\Client";

class DesktopSettingsTest : public qvtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
  }
  // qvnclnt32 with `switches` as "nobody".
  pid_t SpawnAsNobody(const std::vector<std::string>& switches) {
    std::vector<std::string> args{qvtest::BinDir() + "qvnclnt32"};
    args.insert(args.end(), switches.begin(), switches.end());
    return Spawn(AsNobody(args), log);
  }
};

}  // namespace

// The tray menu's "Confi&gure" and a double click open the sheet over the running client (no
// remote read: it is this client's); the Advanced page's "&Close" ends the program.
TEST_F(DesktopSettingsTest, ConfigureOpensTheSheetAndCloseEndsTheProgram) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetClientBuild(ClientBuild::Desktop);
  InProcessProgram program;
  ASSERT_TRUE(program.Start(std::make_unique<CDesktopApp>(), "qvnclnt32", {})) << DebugLog();
  CQuorWnd& window = *program.App().Core().GetMainWindow();
  EXPECT_EQ(InProcessProgram::Sheet(), nullptr);

  QvSendMessage(window.GetSafeHwnd(), WM_COMMAND, ID_TRAY_CONFIGURE, 0);
  InProcessProgram::Serve();
  CParameterProps* sheet = InProcessProgram::Sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->windowTitle(), "Quorvane Client Manager");
  sheet->OnCancel();
  InProcessProgram::Serve();
  EXPECT_EQ(InProcessProgram::Sheet(), nullptr);
  EXPECT_FALSE(InProcessProgram::QuitRequested());

  QvSendMessage(window.GetSafeHwnd(), WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK);
  InProcessProgram::Serve();
  sheet = InProcessProgram::Sheet();
  ASSERT_NE(sheet, nullptr);
  CAdvanced* advanced = qttest::Child<CAdvanced>(sheet, "138");
  advanced->EnsureInitialised();
  auto* close = qttest::Control<QPushButton>(advanced, "8");
  ASSERT_NE(close, nullptr);
  ASSERT_TRUE(close->isEnabled());
  close->click();
  ASSERT_TRUE(program.ServeUntilQuit());
  EXPECT_EQ(program.End(), 0);
}

// The settings tool (qvn32svc /GUI) against a running desktop program with a preview printer: the
// sheet lists the preview printer as the client has it, and OK gives it back unchanged; the
// client's stderr has no error for the store.
TEST_F(DesktopSettingsTest, GuiKeepsTheClientsPreviewPrinter) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Desk_Front"));
  SetValue("PreviewPrinter", "REG_DWORD", "5", kUserClientKey);
  ASSERT_TRUE(StartProgram({qvtest::BinDir() + "qvnclnt32"})) << ReadWholeFile(log);
  // The preview printer switched off, as a user may have done through the sheet before.
  qvtest::FetchedConfiguration before = qvtest::FetchConfiguration(port, DebugLog());
  ASSERT_NE(before.config, nullptr);
  CPrinterInfo* preview = before.Printer(CPrinterList::kPreviewPrinterName);
  ASSERT_NE(preview, nullptr) << DebugLog();
  ASSERT_TRUE(preview->m_bEnabled);
  preview->m_bEnabled = FALSE;
  ASSERT_EQ(qvtest::PutConfiguration(port, qvtest::ArchiveOf(before)), 1) << DebugLog();

  SetClientBuild(ClientBuild::Service);
  InProcessProgram tool;
  ASSERT_TRUE(tool.Start(std::make_unique<CQvnclntApp>(), "qvn32svc", {"/GUI", "127.0.0.1", "/p", std::to_string(port)}))
      << ReadWholeFile(log);
  CParameterProps* sheet = InProcessProgram::Sheet();
  ASSERT_NE(sheet, nullptr);
  bool listed = false;
  for (const CPrinterInfo& record : sheet->Services().printers.Snapshot())
    listed = listed || (record.m_nID == 5 && record.m_strClass == CPrinterInfo::kPreviewClass && !record.m_bEnabled);
  EXPECT_TRUE(listed);
  ASSERT_TRUE(sheet->OnOK());
  ASSERT_TRUE(tool.ServeUntilQuit());
  EXPECT_EQ(tool.End(), 0);

  qvtest::FetchedConfiguration after = qvtest::FetchConfiguration(port, DebugLog());
  ASSERT_NE(after.config, nullptr);
  const CPrinterInfo* kept = after.Printer(CPrinterList::kPreviewPrinterName);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->m_nID, 5);
  EXPECT_FALSE(kept->m_bEnabled);
  EXPECT_EQ(ReadWholeFile(log).find("Got invalid printer from stream!"), std::string::npos) << ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0);
}

// /GUI and /config for a user who is no administrator: refused with "Operation is not allowed."
// where "RestrictGUI" is set; without it /config opens the sheet.
TEST_F(DesktopSettingsTest, NonAdministratorIsRefusedOnlyWithRestrictGui) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  SetValue("RestrictGUI", "REG_DWORD", "1");
  OpenToOtherUsers();
  for (const std::vector<std::string>& switches :
       {std::vector<std::string>{"/config"}, std::vector<std::string>{"/GUI", "127.0.0.1", "/p", std::to_string(port)}}) {
    SCOPED_TRACE(switches.front());
    const pid_t pid = SpawnAsNobody(switches);
    const int status = WaitForExit(pid, 30000);
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), EXIT_SVC_STARTUP);
    EXPECT_NE(ReadWholeFile(log).find("Operation is not allowed."), std::string::npos) << ReadWholeFile(log);
  }

  SetValue("RestrictGUI", "REG_DWORD", "0");
  // The debug log of "nobody": a file and a lock directory of its own.
  const fs::path nobodyLog = dir / "nobody.log";
  SetValue("DebugFile", "REG_SZ", nobodyLog.string());
  std::ofstream(nobodyLog).close();
  OpenToOtherUsers();
  ASSERT_EQ(chown(nobodyLog.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((dir / "locks").c_str(), kNobody, kNobody), 0);
  fs::permissions(dir / "locks", fs::perms::owner_all);
  fs::remove(log);
  service = SpawnAsNobody({"/config"});
  bool opened = false;
  for (int i = 0; i < 400 && !opened && WaitForExit(service, 0) == -1; ++i) {
    opened = DebugLog(nobodyLog).find("Opening the settings at page 0") != std::string::npos;
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(opened) << ReadWholeFile(log) << DebugLog(nobodyLog);
  EXPECT_EQ(ReadWholeFile(log).find("Operation is not allowed."), std::string::npos) << ReadWholeFile(log);
}

// "AdminOnly": a user who is no administrator has no "&Close" in the tray menu; an administrator
// has it.
TEST(DesktopTrayMenuTest, AdminOnlyTakesCloseFromOtherUsers) {
  qvtest::TempRegistry registry;
  SetClientBuild(ClientBuild::Desktop);
  {
    CFullConfiguration config;
    config.Load();
    config.m_bAdminOnly = TRUE;
    ASSERT_TRUE(config.Save());
  }
  // The menu as `uid` sees it: 1 with "&Close", 0 without, 2 on failure.
  auto hasClose = [](uid_t uid) {
    return qvtest::RunInChild([uid] {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) return 2;
      CQvnclntAppImp core;
      if (!core.CreateConfiguration() || !core.GetConfiguration()->Load()) return 2;
      CQuorWnd window(core);
      const std::vector<TrayMenuItem> items = window.TrayMenuItems();
      return std::any_of(items.begin(), items.end(), [](const TrayMenuItem& item) { return item.command == ID_TRAY_CLOSE; })
                 ? 1
                 : 0;
    });
  };
  EXPECT_EQ(hasClose(kNobody), 0);
  EXPECT_EQ(hasClose(0), 1);
}
