// The hidden window's rules for what the user sees: which builds and modes show a message box and
// which only log it, the tray icon that follows the connection state with its tip, and the box
// that reports a failed save after the settings sheet's OK. The window talks to a desktop that
// records what it was asked to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/ClientTexts.h"
#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/core/UserInterface.h"
#include "app/service/ConsoleMessage.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/modules/ClientBuild.h"
#include "jobs/renderer/QVViewHandler.h"
#include "platform/loop/MessageLoop.h"
#include "platform/text/TextConv.h"
#include "support/PrinterStoreTestSupport.h"

namespace {

// A desktop that records the boxes and the tray icon instead of drawing them.
class RecordingDesktop : public IUserInterface {
 public:
  struct Box {
    std::string text;
    std::string caption;
    UINT type;
  };
  struct Icon {
    int state;
    std::string tip;
  };

  int ShowBox(const std::string& text, const std::string& caption, UINT type) override {
    boxes.push_back({text, caption, type});
    return IDYES;
  }
  bool IsTrayAvailable() override { return trayAvailable; }
  bool ShowTrayIcon(int state, const std::string& tip) override {
    icons.push_back({state, tip});
    return true;
  }
  bool RemoveTrayIcon() override {
    ++removed;
    return true;
  }
  bool ShowTrayMenu(const std::vector<TrayMenuItem>&) override { return true; }
  bool OpenSettings(int page, const std::string&) override {
    opened.push_back(page);
    settingsPage = page;
    return true;
  }
  bool IsSettingsOpen() override { return settingsPage >= 0; }
  void RaiseSettings() override {}
  int SettingsPage() override { return settingsPage; }
  void CloseSettings() override { settingsPage = -1; }
  void ShowAbout() override {}

  bool trayAvailable = true;
  int settingsPage = -1;  // the open sheet's page; -1: none
  std::vector<int> opened;
  std::vector<Box> boxes;
  std::vector<Icon> icons;
  int removed = 0;
};

class QuorWndUserTest : public ::testing::Test {
 protected:
  void SetUp() override { spooler.Add("Front"); }
  void TearDown() override { SetClientBuild(ClientBuild::Service); }

  // A core of `build` with its configuration read from the private store, and its window.
  void Start(ClientBuild build) {
    SetClientBuild(build);
    core = std::make_unique<CQvnclntAppImp>(&spooler);
    window = std::make_unique<CQuorWnd>(*core);
    core->SetMainWindow(window.get());
    ASSERT_TRUE(core->CreateConfiguration());
    ASSERT_TRUE(core->GetConfiguration()->Load());
    ASSERT_TRUE(core->CreatePrinterList());
    window->SetUserInterface(&desktop);
  }
  void Stop() {
    if (!core) return;
    window->SetUserInterface(nullptr);
    core->Shutdown();
    core->SetMainWindow(nullptr);
    window.reset();
    core.reset();
  }
  ~QuorWndUserTest() override { Stop(); }

  qvtest::TempRegistry registry;
  CFakeSpooler spooler;
  RecordingDesktop desktop;
  std::unique_ptr<CQvnclntAppImp> core;
  std::unique_ptr<CQuorWnd> window;
};

}  // namespace

// The service shows boxes only as the settings tool (and the boxes of its settings dialogs); the
// per-user builds show every box. A quiet run and a run without a desktop show none: the text is
// logged and the caller gets the suppressed answer.
TEST_F(QuorWndUserTest, WhoSeesTheBoxes) {
  struct Case {
    const char* what;
    ClientBuild build;
    bool guiMode, configOnly, quietWindow, quietRun, forceShow, desktop;
    bool shown;
  };
  const Case cases[] = {
      {"service", ClientBuild::Service, false, false, false, false, false, true, false},
      {"service, a box of its settings dialogs", ClientBuild::Service, false, false, false, false, true, true, true},
      {"service as the settings tool of a client", ClientBuild::Service, true, false, false, false, false, true, true},
      {"service editing this machine's settings", ClientBuild::Service, false, true, false, false, false, true, true},
      {"service, settings dialogs, /q", ClientBuild::Service, false, true, false, true, true, true, false},
      {"desktop program", ClientBuild::Desktop, false, false, false, false, false, true, true},
      {"desktop program, quiet window", ClientBuild::Desktop, false, false, true, false, false, true, false},
      {"desktop program, /q", ClientBuild::Desktop, false, false, false, true, false, true, false},
      {"desktop program without a desktop", ClientBuild::Desktop, false, false, false, false, false, false, false},
      {"library", ClientBuild::InProcess, false, false, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.build);
    core->m_bGuiMode = c.guiMode ? TRUE : FALSE;
    core->m_bConfigOnly = c.configOnly ? TRUE : FALSE;
    core->m_bQuiet = c.quietRun ? TRUE : FALSE;
    window->SetQuiet(c.quietWindow ? TRUE : FALSE);
    if (!c.desktop) window->SetUserInterface(nullptr);
    desktop.boxes.clear();

    const int answer = window->ShowMessageBoxNoCaption("Cannot open temp file", MB_YESNO | MB_ICONERROR, 0, IDNO,
                                                       c.forceShow ? TRUE : FALSE);
    EXPECT_EQ(answer, c.shown ? IDYES : IDNO);
    ASSERT_EQ(desktop.boxes.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(desktop.boxes[0].text, "Cannot open temp file");
      EXPECT_EQ(desktop.boxes[0].caption, "Quorvane Client");
      EXPECT_EQ(desktop.boxes[0].type, MB_YESNO | MB_ICONERROR);
    }
    Stop();
  }
}

// The per-user builds' icon follows the state: 0 while the gateway is not connected, 1 when it
// is or the listeners run; the tip is the client's name and the suffix. The service keeps the
// state without an icon; a desktop without a tray says so and still hands the icon over.
TEST_F(QuorWndUserTest, TrayIconFollowsTheState) {
  Start(ClientBuild::Service);
  EXPECT_TRUE(window->SetTrayState(TRUE, 1, "", "LISTENING"));
  EXPECT_EQ(window->GetState(), 1);
  EXPECT_TRUE(desktop.icons.empty());
  Stop();

  Start(ClientBuild::Desktop);
  desktop.trayAvailable = false;
  // Without a tray the call fails, but the icon is handed over all the same, for a tray that
  // starts later.
  EXPECT_FALSE(window->SetTrayState(TRUE, 1, ""));
  ASSERT_EQ(desktop.icons.size(), 1u);
  // The icon handed over is the window's: taking the state back removes it from the desktop.
  EXPECT_FALSE(window->SetTrayState(FALSE, 1));
  EXPECT_EQ(desktop.removed, 1);
  desktop.removed = 0;
  desktop.icons.clear();
  desktop.trayAvailable = true;

  ASSERT_TRUE(window->SetTrayState(TRUE, 0, "", "CREATED"));
  ASSERT_TRUE(window->SetTrayState(TRUE, 1, " gw.example [4711]", "CONNECTED"));
  ASSERT_EQ(desktop.icons.size(), 2u);
  EXPECT_EQ(desktop.icons[0].state, 0);
  EXPECT_EQ(desktop.icons[0].tip, "Quorvane Client");
  EXPECT_EQ(desktop.icons[1].state, 1);
  EXPECT_EQ(desktop.icons[1].tip, "Quorvane Client gw.example [4711]");

  EXPECT_TRUE(window->SetTrayState(FALSE, 1));
  EXPECT_TRUE(window->SetTrayState(FALSE, 1));  // not there any more: nothing to remove
  EXPECT_EQ(desktop.removed, 1);
}

// The tray takes 127 UTF-16 units of a tip: a long suffix of characters of two, three or four
// bytes is cut between two characters, never inside one.
TEST_F(QuorWndUserTest, LongTipIsCutOnACharacterBoundary) {
  Start(ClientBuild::Desktop);
  struct Case {
    const char* character;
    std::size_t units;  // of the cut tip
  };
  // "Quorvane Client " is 16 units; a four-byte character takes two.
  for (const Case& c : {Case{"\xC3\xA9", 127}, Case{"\xE2\x82\xAC", 127}, Case{"\xF0\x9F\x96\xA8", 126}}) {
    SCOPED_TRACE(c.character);
    std::string suffix = " ";
    for (int i = 0; i < 200; ++i) suffix += c.character;
    ASSERT_TRUE(window->SetTrayState(TRUE, 1, suffix.c_str()));
    const std::string tip = desktop.icons.back().tip;
    EXPECT_EQ(platform::Utf16Length(tip), c.units);
    // Whole characters only: the text survives a round trip through UTF-16 unchanged.
    EXPECT_EQ(platform::Utf16ToUtf8(platform::Utf8ToUtf16(tip)), tip);
    EXPECT_EQ(("Quorvane Client" + suffix).compare(0, tip.size(), tip), 0);
  }
  // A short tip stays whole.
  ASSERT_TRUE(window->SetTrayState(TRUE, 1, " \xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(desktop.icons.back().tip, "Quorvane Client \xC3\xA9t\xC3\xA9");
}

// OK in the settings sheet saves the configuration and the printer list, and the next start reads
// what was saved; when the save fails, the user sees string 5 with caption 6 and the error icon.
TEST_F(QuorWndUserTest, SettingsSaveFailureIsShown) {
  Start(ClientBuild::Desktop);
  core->GetConfiguration()->m_nBandwidth = 64;
  window->OnMessage(WM_SETTINGS_CLOSED, SETTINGS_OK, 0);
  EXPECT_TRUE(desktop.boxes.empty());
  Stop();

  // The key's file cannot replace a directory of its name: the save fails.
  const std::string secrets = registry.Dir() + "/user.db.secrets";
  std::filesystem::remove(secrets);
  ASSERT_TRUE(std::filesystem::create_directory(secrets));
  Start(ClientBuild::Desktop);
  EXPECT_EQ(core->GetConfiguration()->m_nBandwidth, 64);
  core->GetConfiguration()->m_nBandwidth = 128;
  window->OnMessage(WM_SETTINGS_CLOSED, SETTINGS_OK, 0);
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].text, "Could not write configuration.");
  EXPECT_EQ(desktop.boxes[0].caption, "Error");
  EXPECT_EQ(desktop.boxes[0].type, static_cast<UINT>(MB_ICONERROR));
}

// The boxes of the client's other parts reach the user through the window: a renderer library
// that lacks a required function at start-up, and a temporary file that a connection could not
// make (posted by the connection, shown once the loop runs). The service only logs both.
TEST_F(QuorWndUserTest, RendererAndTempFileBoxes) {
  for (const ClientBuild build : {ClientBuild::Desktop, ClientBuild::Service}) {
    SCOPED_TRACE(static_cast<int>(build));
    Start(build);
    EXPECT_FALSE(core->LoadQVView("libQVViewIncomplete.so"));
    EXPECT_FALSE(core->GetRenderer().IsLoaded());
    core->GetContext().showMessage("Cannot open temp file", MB_OK);
    const std::size_t before = desktop.boxes.size();
    platform::MessageLoop::ForCurrentThread().PumpPending();
    if (build == ClientBuild::Service) {
      EXPECT_TRUE(desktop.boxes.empty());
    } else {
      ASSERT_EQ(before, 1u);
      EXPECT_EQ(desktop.boxes[0].text,
                "File '" + core->GetRenderer().GetInvalidPath() + "' has invalid QVView interface.");
      EXPECT_NE(desktop.boxes[0].text.find("/libQVViewIncomplete.so'"), std::string::npos);
      EXPECT_EQ(desktop.boxes[0].caption, "Quorvane Client");
      EXPECT_EQ(desktop.boxes[0].type, MB_SERVICE_NOTIFICATION | MB_ICONERROR);
      ASSERT_EQ(desktop.boxes.size(), 2u);
      EXPECT_EQ(desktop.boxes[1].text, "Cannot open temp file");
    }
    // The complete library binds without a box.
    desktop.boxes.clear();
    EXPECT_TRUE(core->LoadQVView(CQVViewHandler::kLibraryName));
    EXPECT_TRUE(core->GetRenderer().GetInvalidPath().empty());
    EXPECT_TRUE(desktop.boxes.empty());
    Stop();
    desktop.boxes.clear();
  }
}

// A reread of the printers makes an open sheet anew at the page it showed; without a sheet open
// nothing opens.
TEST_F(QuorWndUserTest, RereadRebuildsAnOpenSheetAtItsPage) {
  Start(ClientBuild::Desktop);
  window->OnMessage(WM_REBUILD_CONFIG_SHEET, 0, 0);
  EXPECT_TRUE(desktop.opened.empty());
  ASSERT_TRUE(window->OpenSettings(2));
  window->OnMessage(WM_REBUILD_CONFIG_SHEET, 0, 0);
  EXPECT_EQ(desktop.opened, (std::vector<int>{2, 2}));
  EXPECT_EQ(desktop.settingsPage, 2);
}
