// The desktop program's tray icon on a real tray: Xvfb with trayer. The icon shows the client's
// tip, a double click on it opens the settings sheet, a right click its menu; screenshots of the
// icon and of the menu go to build/screenshots/.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/shell/desktop/QtUserInterface.h"
#include "app/ui/sheet/ParameterProps.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/modules/ClientBuild.h"
#include "platform/loop/MessageLoop.h"
#include "support/PrinterStoreTestSupport.h"
#include "support/QtApplicationTestSupport.h"
#include "support/QtTestSupport.h"
#include "support/ScreenshotTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

const char* kRunVariable = "QV_TRAY_RUN";
const char* kManifest = "tray-manifest.txt";

void Serve() {
  platform::MessageLoop::ForCurrentThread().PumpPending();
  QCoreApplication::processEvents();
}

// Serves the loops until `done` holds or 20 s pass.
template <typename Condition>
bool ServeUntil(Condition done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    Serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The window the toolkit gives the icon in the tray, while the icon shows.
QWidget* TrayWidget() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (QString(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible()) return widget;
  }
  return nullptr;
}

// Where the icon lies on the screen.
QRect TrayGeometry(const QWidget& tray) { return QRect(tray.mapToGlobal(QPoint(0, 0)), tray.size()); }

}  // namespace

// Run under Xvfb with trayer by TrayUnderXvfbTest.
TEST(TrayRun, IconTipMenuAndSheet) {
  if (std::getenv(kRunVariable) == nullptr) GTEST_SKIP() << "runs only under Xvfb with a tray, started by TrayUnderXvfbTest";
  qvtest::TempRegistry registry;
  SetClientBuild(ClientBuild::Desktop);
  qttest::RequireApplication();
  ASSERT_TRUE(ServeUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "no tray on the display";

  CFakeSpooler spooler;
  spooler.Add("Front");
  CQvnclntAppImp core(&spooler);
  CQuorWnd window(core);
  core.SetMainWindow(&window);
  ASSERT_TRUE(core.CreateConfiguration());
  ASSERT_TRUE(core.GetConfiguration()->Load());
  ASSERT_TRUE(core.CreatePrinterList());
  {
    CQtUserInterface ui(window, core);
    window.SetUserInterface(&ui);
    // The listeners' state: connected, the client's name as the tip.
    ASSERT_TRUE(window.SetTrayState(TRUE, 1, "", "LISTENING"));
    ASSERT_TRUE(ServeUntil([&] { return TrayWidget() != nullptr && TrayGeometry(*TrayWidget()).width() > 0; }))
        << "the icon did not embed";
    EXPECT_EQ(TrayWidget()->toolTip(), "Quorvane Client");
    QTest::qWait(300);

    std::ofstream manifest(shottest::ScreenshotDir() / kManifest);
    const QRect where = TrayGeometry(*TrayWidget());
    shottest::Save(QGuiApplication::primaryScreen()->grabWindow(0, where.x(), where.y(), where.width(), where.height()),
                   where.size(), "tray-icon", manifest);

    // A double click opens the settings sheet.
    QTest::mouseDClick(TrayWidget(), Qt::LeftButton);
    ASSERT_TRUE(ServeUntil([&] { return qttest::VisibleTopLevel<CParameterProps>() != nullptr; }));
    ui.CloseSettings();

    // A right click shows the menu: the administrator may close the program.
    QTest::mouseClick(TrayWidget(), Qt::RightButton);
    QMenu* menu = nullptr;
    ASSERT_TRUE(ServeUntil([&] { return (menu = qttest::VisibleTopLevel<QMenu>("197")) != nullptr; }));
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    EXPECT_EQ(texts, QStringList({"Confi&gure", "&Reload Printers", "&About", "&Close"}));
    EXPECT_EQ(menu->defaultAction(), menu->actions().value(0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    QTest::qWait(150);
    shottest::Save(menu->screen()->grabWindow(menu->winId()), menu->size() * menu->devicePixelRatio(), "tray-menu",
                   manifest);
    menu->close();

    // A long tip of characters of two bytes each reaches the tray cut between two of them.
    std::string suffix = " ";
    for (int i = 0; i < 200; ++i) suffix += "\xC3\xA9";
    ASSERT_TRUE(window.SetTrayState(TRUE, 1, suffix.c_str()));
    EXPECT_EQ(TrayWidget()->toolTip(), QString("Quorvane Client ") + QString(111, QChar(0xE9)));

    // The icon goes with the window's state.
    EXPECT_TRUE(window.SetTrayState(FALSE, 1));
    EXPECT_TRUE(ServeUntil([] { return TrayWidget() == nullptr; })) << "the icon stayed in the tray";
    window.SetUserInterface(nullptr);
  }
  core.Shutdown();
}

// The icon, its tip and menu under Xvfb with a tray; the screenshots have the size of the icon and
// of the menu and are not blank.
TEST(TrayUnderXvfbTest, IconTipMenuAndScreenshots) {
  if (std::getenv(kRunVariable) != nullptr) GTEST_SKIP() << "the run under Xvfb itself";
  if (!qvtest::XvfbDisplay::Available() || !shottest::OnPath("trayer")) {
    GTEST_SKIP() << "Xvfb or trayer is not installed (tools/install-deps.sh installs both)";
  }
  std::filesystem::remove(shottest::ScreenshotDir() / kManifest);
  // trayer is the display's tray; it ends with the display.
  ASSERT_EQ(shottest::RunUnderXvfb(kRunVariable, "TrayRun.*", "trayer --edge top --align right --widthtype request --height 32 &",
                                   "tray.log"),
            0)
      << "see " << QV_BINARY_DIR << "/tray.log";
  EXPECT_EQ(shottest::CheckScreenshots(kManifest), 2);
}
