#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeWidget>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/ui/CoreSheetServices.h"
#include "app/ui/SettingsUi.h"
#include "app/ui/decisions/SheetApply.h"
#include "app/ui/sheet/Advanced.h"
#include "app/ui/sheet/Assignment.h"
#include "app/ui/sheet/ConnSvcPage.h"
#include "app/ui/sheet/Setup.h"
#include "foundation/config/FullConfiguration.h"
#include "printers/list/PrinterList.h"
#include "support/PrinterStoreTestSupport.h"
#include "support/QtTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/SheetTestSupport.h"

namespace {

using qttest::Control;

// A running core on a private settings store, its printers from an in-memory print system.
struct RunningCore {
  explicit RunningCore(CFakeSpooler& spooler) : core(&spooler), window(core) {
    core.SetMainWindow(&window);
    EXPECT_TRUE(core.CreateConfiguration());
    EXPECT_TRUE(core.GetConfiguration()->Load());
    EXPECT_TRUE(core.CreatePrinterList());
  }
  BOOL Enabled(const char* name) {
    CPrinterInfo info;
    EXPECT_TRUE(core.GetPrinterList()->GetPrinterInfo(name, &info));
    return info.m_bEnabled;
  }
  CQvnclntAppImp core;
  CQuorWnd window;
};

}  // namespace

// The sheet over a running core: the assignment list follows the printer list's own change
// reports, OK reaches the main window, which saves, and what it stored is what the next start
// reads.
TEST(CoreSheetTest, SheetOverARunningCore) {
  qvtest::TempRegistry registry;
  CFakeSpooler spooler;
  spooler.Add("Front");
  spooler.Add("Back");
  {
    RunningCore running(spooler);
    CCoreSheetServices services(running.core, {UiBuild::Desktop, false, false, ""}, &running.window);
    sheettest::TestBoxes boxes;
    CSettingsUi ui(services.Bind(boxes));
    ui.OpenSettings(1);
    qttest::Pump();
    QTreeWidget* list = Control<QTreeWidget>(ui.Sheet(), "1001");
    ASSERT_EQ(list->topLevelItemCount(), 2);

    spooler.Add("Side");
    running.core.GetPrinterList()->PrinterAdded({NewPrinterEntry{"Side", "Generic"}});
    qttest::Pump();
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->topLevelItem(2)->text(0), "Side");

    QTreeWidgetItem* back = list->findItems("Back", Qt::MatchExactly).value(0);
    ASSERT_NE(back, nullptr);
    back->setCheckState(0, Qt::Unchecked);
    ASSERT_TRUE(ui.Sheet()->OnOK());
    EXPECT_FALSE(running.Enabled("Back"));
    EXPECT_TRUE(running.Enabled("Side"));
    qttest::Pump();
    EXPECT_TRUE(boxes.shown.empty());
  }
  RunningCore again(spooler);
  EXPECT_FALSE(again.Enabled("Back"));
  EXPECT_TRUE(again.Enabled("Front"));
}

// The sheet over a running core asks the print system nothing on its own thread: opened with
// "UseWDefault", it shows the default printer once a thread of the core has read it; its OK takes
// that answer, whether it switches property caching on or off.
TEST(CoreSheetTest, SheetAsksThePrintSystemNothingOnItsThread) {
  qvtest::TempRegistry registry;
  CFakeSpooler spooler;
  spooler.Add("Front");
  spooler.Add("Back");
  spooler.defaultPrinter = "Back";
  // What the sheet's thread asked once the client ran; outlives the client's threads.
  const std::thread::id sheetThread = std::this_thread::get_id();
  std::atomic<bool> watching{false};
  std::mutex askedLock;
  std::vector<std::string> asked;
  spooler.onAsk = [&](const char* what) {
    std::lock_guard<std::mutex> lock(askedLock);
    if (watching && std::this_thread::get_id() == sheetThread) asked.push_back(what);
  };
  RunningCore running(spooler);
  watching = true;
  QvWindowObject mainWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  CCoreSheetServices services(running.core, {UiBuild::Desktop, false, false, ""}, &mainWindow);
  sheettest::TestBoxes boxes;
  CSettingsUi ui(services.Bind(boxes));
  for (const bool sendProperties : {true, false}) {
    SCOPED_TRACE(sendProperties ? "caching switched on" : "caching switched off");
    ui.OpenSettings(0);
    qttest::Pump();
    auto* printers = Control<QComboBox>(qttest::Child<CSetup>(ui.Sheet(), "136"), "1030");
    for (int i = 0; i < 400 && printers->currentText() != "Back"; ++i) {
      qttest::Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(printers->currentText(), "Back");
    CAssignment* assignment = qttest::Child<CAssignment>(ui.Sheet(), "137");
    assignment->EnsureInitialised();
    Control<QCheckBox>(assignment, "1074")->setChecked(sendProperties);
    ASSERT_TRUE(ui.Sheet()->OnOK());
    EXPECT_EQ(running.core.GetConfiguration()->m_bSendProperties != 0, sendProperties);
    ui.CloseSettings();
  }
  std::lock_guard<std::mutex> lock(askedLock);
  EXPECT_TRUE(asked.empty()) << "asked for " << asked.front() << " on the sheet's thread";
}

namespace {

// A gateway stand-in: a loopback listener that only takes connections.
class GatewayListener {
 public:
  GatewayListener() : port(looptest::FreeLoopbackPort()) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(m_fd, 4), 0);
  }
  ~GatewayListener() {
    if (m_peer >= 0) close(m_peer);
    close(m_fd);
  }
  // Serves the client's loop until it connected (within 20 s).
  bool Accepted() {
    for (int i = 0; i < 400 && m_peer < 0; ++i) {
      qttest::Pump();
      pollfd ready{m_fd, POLLIN, 0};
      if (poll(&ready, 1, 50) == 1) m_peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return m_peer >= 0;
  }
  // Serves the client's loop until it dropped the connection (within 20 s).
  bool Dropped() {
    for (int i = 0; i < 400; ++i) {
      qttest::Pump();
      pollfd ready{m_peer, POLLIN, 0};
      char byte;
      if (poll(&ready, 1, 50) == 1 && recv(m_peer, &byte, 1, MSG_DONTWAIT) == 0) return true;
    }
    return false;
  }

  const unsigned port;

 private:
  int m_fd = -1;
  int m_peer = -1;
};

bool Accepts(unsigned port) {
  const int fd = qvtest::ConnectLoopback(port, 2);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

// OK over a client that listens makes the running client follow the sheet: a changed port
// restarts the listeners on it; "&Use Connection Service" switched on connects to the gateway
// with the page's settings, and switched off drops that link and clears the mode with
// MODE_NOLISTENRESTART.
TEST(CoreSheetTest, OkChangesTheRunningClientsConnections) {
  qvtest::TempRegistry registry;
  CFakeSpooler spooler;
  spooler.Add("Front");
  RunningCore running(spooler);
  CFullConfiguration& config = *running.core.GetConfiguration();
  const unsigned oldPort = looptest::FreeLoopbackPort();
  config.m_nPort = static_cast<int>(oldPort);
  // What the client runs with is what it has stored: a reload of the settings (the printer list's
  // change broadcast) may come at any time.
  ASSERT_TRUE(config.Save());
  ASSERT_TRUE(running.core.StartListeners());
  ASSERT_TRUE(Accepts(oldPort));

  QvWindowObject mainWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  CCoreSheetServices services(running.core, {UiBuild::Desktop, false, false, ""}, &mainWindow);
  sheettest::TestBoxes boxes;
  CSettingsUi ui(services.Bind(boxes));
  // The sheet's OK as the window runs it: applied, then stored.
  const auto ok = [&] {
    if (!ui.Sheet()->OnOK()) return false;
    std::lock_guard<std::recursive_mutex> lock(running.core.ConfigLock());
    return config.Save() != FALSE;
  };
  auto advanced = [&]() -> CAdvanced& {
    ui.OpenSettings(2);
    qttest::Pump();
    CAdvanced* page = qttest::Child<CAdvanced>(ui.Sheet(), "138");
    page->EnsureInitialised();
    return *page;
  };

  const unsigned newPort = looptest::FreeLoopbackPort();
  Control<QLineEdit>(&advanced(), "1004")->setText(QString::number(newPort));
  ASSERT_TRUE(ok());
  EXPECT_TRUE(Accepts(newPort));
  EXPECT_FALSE(Accepts(oldPort));
  ui.CloseSettings();

  GatewayListener gateway;
  Control<QCheckBox>(&advanced(), "1074")->setChecked(true);
  QTabWidget* tabs = Control<QTabWidget>(ui.Sheet(), "12320");
  CConnSvcPage* connSvc = qttest::Child<CConnSvcPage>(ui.Sheet(), "187");
  ASSERT_NE(connSvc, nullptr);
  ASSERT_GE(tabs->indexOf(connSvc), 0) << "the Connection Service page is not shown";
  CConnSvcPage& page = *connSvc;
  page.EnsureInitialised();
  QLineEdit* server = Control<QLineEdit>(&page, "1103");
  server->setText("127.0.0.1");
  server->setModified(true);
  Control<QLineEdit>(&page, "1077")->setText(QString::number(gateway.port));
  Control<QLineEdit>(&page, "1080")->setText("17");
  Control<QLineEdit>(&page, "1027")->setText("4711");
  ASSERT_TRUE(ok()) << (boxes.shown.empty() ? "" : boxes.shown.front().text);
  EXPECT_NE(running.core.GetConnMode() & MODE_CONNSVC, 0);
  EXPECT_EQ(config.m_ConnInfo.m_ConnSvc.m_nConnUID, 17u);
  EXPECT_TRUE(gateway.Accepted());
  ui.CloseSettings();

  {
    std::lock_guard<std::recursive_mutex> lock(running.core.ConfigLock());
    config.m_ConnInfo.m_nConnMode |= MODE_NOLISTENRESTART;
  }
  Control<QCheckBox>(&advanced(), "1074")->setChecked(false);
  EXPECT_LT(Control<QTabWidget>(ui.Sheet(), "12320")->indexOf(Control<QWidget>(ui.Sheet(), "187")), 0);
  ASSERT_TRUE(ok());
  EXPECT_EQ(running.core.GetConnMode() & (MODE_CONNSVC | MODE_NOLISTENRESTART), 0);
  EXPECT_TRUE(gateway.Dropped());
  EXPECT_TRUE(Accepts(newPort));
  EXPECT_TRUE(boxes.shown.empty());
  ui.CloseSettings();
  running.core.Shutdown();
}
