#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include "app/ui/SettingsUi.h"
#include "app/ui/dialogs/AboutDlg.h"
#include "app/ui/sheet/Advanced.h"
#include "app/ui/sheet/ConnSvcPage.h"
#include "app/ui/sheet/ParameterProps.h"
#include "app/ui/sheet/Setup.h"
#include "support/QtTestSupport.h"
#include "support/SheetWidgetTestSupport.h"

using qttest::Control;

using sheettest::SheetScenario;
using sheettest::ServiceConfig;
using sheettest::Library;
using sheettest::Desktop;

// qvn32svc /config: three pages; "&Use Connection Service" adds the fourth and takes it away.
TEST(SettingsSheetTest, ServiceConfigSheetAndConnectionServicePage) {
  SheetScenario s(ServiceConfig());
  CParameterProps& sheet = s.Open();
  EXPECT_EQ(sheet.windowTitle(), "Quorvane Client Manager");
  EXPECT_EQ(s.PageCaptions(), (QStringList{"Setup", "Assignment", "Advanced"}));
  EXPECT_EQ(sheet.findChild<QPushButton*>("12321"), nullptr);  // no Apply

  QWidget* advanced = s.ShowPage("138");
  QCheckBox* useConnSvc = Control<QCheckBox>(advanced, "1074");
  ASSERT_TRUE(useConnSvc->isEnabled());
  EXPECT_FALSE(useConnSvc->isChecked());
  QTest::mouseClick(useConnSvc, Qt::LeftButton);
  EXPECT_EQ(s.PageCaptions(), (QStringList{"Setup", "Assignment", "Advanced", "Connection Service"}));
  s.ShowPage("187");
  s.ShowPage("138");
  QTest::mouseClick(useConnSvc, Qt::LeftButton);
  EXPECT_EQ(s.PageCaptions(), (QStringList{"Setup", "Assignment", "Advanced"}));
  EXPECT_FALSE(qttest::Child<CConnSvcPage>(&sheet, "187")->IsInitialised());

  // OK in /config changes the mode and restarts nothing.
  QTest::mouseClick(useConnSvc, Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>(&sheet, "1"), Qt::LeftButton);
  EXPECT_EQ(s.t.core.closed, std::vector<int>{1});
  EXPECT_EQ(s.t.config.values.m_ConnInfo.m_nConnMode, MODE_CONNSVC);
  EXPECT_TRUE(s.t.core.connectionModes.empty());
  EXPECT_FALSE(sheet.isVisible());
}

TEST(SettingsSheetTest, GuiCaptionNamesTheClient) {
  SheetScenario s({UiBuild::Service, true, false, "192.0.2.7"});
  EXPECT_EQ(s.Open().windowTitle(), "Quorvane Client Manager: 192.0.2.7");
  // A client that uses the connection service shows its page at once.
  SheetScenario c(ServiceConfig());
  c.t.config.values.m_ConnInfo.m_nConnMode = MODE_CONNSVC;
  c.Open();
  EXPECT_EQ(c.PageCaptions().size(), 4);
}

// Tab walks the controls; Escape cancels and changes nothing.
TEST(SettingsSheetTest, TabMovesAndEscapeCancels) {
  for (const SheetVariant& variant : {ServiceConfig(), Library()}) {
    SheetScenario s(variant);
    CParameterProps& sheet = s.Open();
    sheet.activateWindow();
    QWidget* setup = s.ShowPage("136");
    QRadioButton* useThis = Control<QRadioButton>(setup, "1065");
    QTest::mouseClick(useThis, Qt::LeftButton);
    useThis->setFocus();
    QWidget* before = QApplication::focusWidget();
    ASSERT_EQ(before, useThis);
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), before);
    QWidget* next = QApplication::focusWidget();
    EXPECT_TRUE(setup->isAncestorOf(next)) << next->objectName().toStdString();
    QTest::keyClick(next, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), before);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(s.t.core.closed, std::vector<int>{2});
    EXPECT_TRUE(s.t.printers.defaultPrinters.empty());
    EXPECT_EQ(s.t.config.values.m_bUseWDefault, 1);
  }
}

// The library: three pages even with the connection service in the mode, no port, the
// connection-service box disabled and unchecked, no "&Close", and no way to close the sheet but
// OK and Cancel.
TEST(SettingsSheetTest, LibrarySheet) {
  SheetScenario s(Library());
  s.t.config.values.m_ConnInfo.m_nConnMode = MODE_CONNSVC;
  CParameterProps& sheet = s.Open();
  EXPECT_EQ(s.PageCaptions(), (QStringList{"Setup", "Assignment", "Advanced"}));
  QWidget* advanced = s.ShowPage("138");
  EXPECT_TRUE(Control<QWidget>(advanced, "1004")->isHidden());
  EXPECT_TRUE(Control<QWidget>(advanced, "1040")->isHidden());
  EXPECT_FALSE(Control<QCheckBox>(advanced, "1074")->isEnabled());
  EXPECT_FALSE(Control<QCheckBox>(advanced, "1074")->isChecked());
  EXPECT_FALSE(Control<QPushButton>(advanced, "8")->isEnabled());
  EXPECT_FALSE(sheet.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  sheet.close();
  qttest::Pump();
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_TRUE(s.t.core.closed.empty());
  // OK leaves the mode alone.
  QTest::mouseClick(Control<QPushButton>(&sheet, "1"), Qt::LeftButton);
  EXPECT_EQ(s.t.core.closed, std::vector<int>{1});
  EXPECT_EQ(s.t.config.values.m_ConnInfo.m_nConnMode, MODE_CONNSVC);
}

// "&Close" (button 8) ends only the desktop program, and only for a user who may.
TEST(SettingsSheetTest, AdvancedCloseButton) {
  struct Case {
    SheetVariant variant;
    bool restricted;
    bool enabled;
  };
  const Case cases[] = {
      {Desktop(), false, true},
      {Desktop(), true, false},
      {{UiBuild::Desktop, false, true, ""}, false, false},
      {{UiBuild::Desktop, true, false, "192.0.2.7"}, false, false},
      {ServiceConfig(), false, false},
  };
  for (const Case& c : cases) {
    SheetScenario s(c.variant);
    s.t.config.values.m_bAdminOnly = c.restricted ? TRUE : FALSE;
    s.t.core.admin = !c.restricted;
    s.Open();
    QPushButton* close = Control<QPushButton>(s.ShowPage("138"), "8");
    EXPECT_EQ(close->isEnabled(), c.enabled);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(s.t.core.closeClient, c.enabled ? 1 : 0);
    // The button's command itself ends only the desktop program.
    qttest::Child<CAdvanced>(s.ui->Sheet(), "138")->OnCloseClient();
    EXPECT_EQ(s.t.core.closeClient, (c.enabled ? 1 : 0) + (c.variant.build == UiBuild::Desktop ? 1 : 0));
  }
}

// OK and Cancel sit under the pages at their right edge, equally wide (Cancel's text and 20
// pixels), Cancel right-most and 10 pixels from OK, and the sheet ends below them by the pages'
// left margin; so also after a page was added, in every program's sheet.
TEST(SettingsSheetTest, ButtonsUnderThePagesAtTheRight) {
  for (const SheetVariant& variant : {ServiceConfig(), Desktop(), Library()}) {
    SCOPED_TRACE(static_cast<int>(variant.build));
    SheetScenario s(variant);
    CParameterProps& sheet = s.Open();
    auto check = [&] {
      qttest::Pump();
      const QRect tabs = Control<QWidget>(&sheet, "12320")->geometry();
      QPushButton* ok = Control<QPushButton>(&sheet, "1");
      QPushButton* cancel = Control<QPushButton>(&sheet, "2");
      EXPECT_TRUE(cancel->isVisible());
      EXPECT_TRUE(cancel->isEnabled());
      EXPECT_EQ(ok->width(), cancel->sizeHint().width() + 20);
      EXPECT_EQ(cancel->width(), ok->width());
      EXPECT_EQ(cancel->geometry().right(), tabs.right());
      EXPECT_EQ(cancel->x() - (ok->x() + ok->width()), 10);
      EXPECT_EQ(ok->y(), cancel->y());
      EXPECT_GT(ok->y(), tabs.bottom());
      EXPECT_EQ(sheet.height() - (cancel->y() + cancel->height()), tabs.x());
    };
    check();
    if (variant.build == UiBuild::Library) continue;
    QTest::mouseClick(Control<QCheckBox>(s.ShowPage("138"), "1074"), Qt::LeftButton);
    ASSERT_EQ(s.PageCaptions().size(), 4);
    check();
  }
}

// A bad port keeps the sheet open with the focus in the field, and nothing applied.
TEST(SettingsSheetTest, FailingFieldKeepsSheetOpen) {
  SheetScenario s(Desktop());
  CParameterProps& sheet = s.Open();
  s.ShowPage("137");
  QWidget* advanced = s.ShowPage("138");
  sheet.activateWindow();
  QLineEdit* port = Control<QLineEdit>(advanced, "1004");
  port->setText("0");
  s.ShowPage("136");
  QTest::mouseClick(Control<QRadioButton>(sheet.findChild<QWidget*>("136"), "1065"), Qt::LeftButton);
  QTest::mouseClick(Control<QPushButton>(&sheet, "1"), Qt::LeftButton);
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_TRUE(s.t.core.closed.empty());
  ASSERT_EQ(s.t.boxes.shown.size(), 1u);
  EXPECT_EQ(s.t.boxes.shown[0].text, "Enter an integer between 1 and 65534.");
  EXPECT_EQ(sheet.GetActiveIndex(), 2);
  EXPECT_EQ(QApplication::focusWidget(), port);
  EXPECT_EQ(s.t.config.values.m_bUseWDefault, 1);
  EXPECT_TRUE(s.t.printers.applied.empty());
}

// The Advanced page's statics describe the modules; the Setup page's hyperlink stays hidden when
// its page shows, and a press on it is taken by the link itself and does nothing: no box, no
// change, the sheet open.
TEST(SettingsSheetTest, DescriptionsAndHiddenLink) {
  SheetScenario s(Desktop());
  CParameterProps& sheet = s.Open();
  QWidget* advanced = s.ShowPage("138");
  const CQVModVer& versions = *s.t.config.values.m_pModVer;
  EXPECT_EQ(Control<QLabel>(advanced, "1096")->text().toStdString(), versions.GetDescription());
  EXPECT_EQ(Control<QLabel>(advanced, "1046")->text().toStdString(), versions.GetViewerDescription());
  EXPECT_EQ(Control<QLabel>(advanced, "1047")->text().toStdString(), versions.GetPrintTicketDescription());
  QWidget* setup = s.ShowPage("136");
  QWidget* link = Control<QWidget>(setup, "1092");
  EXPECT_TRUE(setup->isVisible());
  EXPECT_FALSE(link->isVisible());
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), link->mapToGlobal(QPointF(1, 1)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  press.ignore();
  QApplication::sendEvent(link, &press);
  EXPECT_TRUE(press.isAccepted());
  qttest::Pump();
  EXPECT_FALSE(link->isVisible());
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_TRUE(s.t.core.closed.empty());
  EXPECT_TRUE(s.t.boxes.shown.empty());
  EXPECT_TRUE(s.t.printers.applied.empty());
}

// The authentication key is a password field and never part of the status text; the status
// follows the main window's state.
TEST(SettingsSheetTest, ConnectionServicePageKeyAndStatus) {
  SheetScenario s(Desktop());
  s.t.config.values.m_ConnInfo.m_nConnMode = MODE_CONNSVC;
  s.t.core.state = 0;
  s.Open();
  QWidget* page = s.ShowPage("187");
  QLineEdit* key = Control<QLineEdit>(page, "1027");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(key->text(), "987654");
  QLabel* status = Control<QLabel>(page, "1044");
  EXPECT_EQ(status->text(), "Not connected");
  s.ui->UpdateStatusText(1);
  EXPECT_TRUE(status->text().startsWith("Connected: ")) << status->text().toStdString();
  EXPECT_TRUE(status->text().contains("gw.example.com"));
  EXPECT_FALSE(status->text().contains("987654"));
  EXPECT_TRUE(Control<QWidget>(page, "1078")->isHidden());
}

// The Setup page opens before the print system's default printer is known: the printer chosen
// last shows until it comes; then the default shows while it is inherited, and a printer the user
// chose meanwhile, or the one stored for "Use this printer", stays.
TEST(SettingsSheetTest, SetupShowsTheDefaultPrinterOnceItIsKnown) {
  const struct {
    const char* what;
    int useWDefault;
    bool chooseOwnMeanwhile;
    const char* shownThen;
  } cases[] = {
      {"inherited", 1, false, "Lab"},
      {"own chosen meanwhile", 1, true, "Plotter"},
      {"own stored", 0, false, "Plotter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SheetScenario s(Desktop());
    s.t.config.values.m_bUseWDefault = c.useWDefault;
    s.t.config.values.m_strSelectedPrinter = "Plotter";
    s.t.core.currentPrinter = "Lab";
    s.t.core.currentLater = true;
    s.Open();
    QWidget* setup = s.ShowPage("136");
    auto* printers = Control<QComboBox>(setup, "1030");
    EXPECT_EQ(printers->currentText(), "Plotter");
    EXPECT_EQ(printers->isEnabled(), c.useWDefault == 0);
    if (c.chooseOwnMeanwhile) Control<QRadioButton>(setup, "1065")->click();
    s.t.core.CurrentPrinterCame();
    EXPECT_EQ(printers->currentText(), c.shownThen);
  }
}

// The logo takes group 1000's place, and a right-to-left page draws it mirrored in the mirrored
// place.
TEST(SettingsSheetTest, LogoInGroupPlaceMirroredRightToLeft) {
  SheetScenario s(Desktop());
  s.Open();
  CSetup& setup = *qttest::Child<CSetup>(s.ui->Sheet(), "136");
  auto logoImage = [&]() {
    const QImage page = setup.grab().toImage();
    const qreal ratio = page.devicePixelRatio();
    const QRect r = setup.LogoRect();
    return page.copy(QRect(r.topLeft() * ratio, r.size() * ratio));
  };
  const QRect ltr = setup.LogoRect();
  EXPECT_EQ(ltr, Control<QWidget>(&setup, "1000")->geometry());
  EXPECT_LT(ltr.center().x(), setup.width() / 2);
  const QImage plain = logoImage();

  setup.setLayoutDirection(Qt::RightToLeft);
  qttest::Pump();
  const QRect rtl = setup.LogoRect();
  EXPECT_EQ(rtl.left(), setup.width() - ltr.right() - 1);
  EXPECT_EQ(rtl.top(), ltr.top());
  const QImage mirrored = logoImage();
  EXPECT_EQ(mirrored.convertToFormat(QImage::Format_ARGB32), plain.mirrored(true, false).convertToFormat(QImage::Format_ARGB32));
  EXPECT_NE(mirrored.convertToFormat(QImage::Format_ARGB32), plain.convertToFormat(QImage::Format_ARGB32));
}

// "&About" twice shows the one modeless box again; the description comes from the modules.
TEST(SettingsSheetTest, AboutBoxIsOneBox) {
  SheetScenario s(Desktop());
  s.ui = std::make_unique<CSettingsUi>(s.t.Bind());
  s.ui->ShowAbout();
  QWidget* first = qttest::VisibleTopLevel("196");
  ASSERT_NE(first, nullptr);
  // A window of its own that leaves the sheet usable; OK only hides it.
  EXPECT_EQ(first->parentWidget(), nullptr);
  EXPECT_FALSE(first->isModal());
  QTest::mouseClick(Control<QPushButton>(first, "1"), Qt::LeftButton);
  qttest::Pump();
  EXPECT_EQ(qttest::VisibleTopLevel("196"), nullptr);
  s.ui->ShowAbout();
  EXPECT_EQ(qttest::VisibleTopLevel("196"), first);
  int boxes = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) boxes += w->objectName() == "196" ? 1 : 0;
  EXPECT_EQ(boxes, 1);
  ASSERT_FALSE(s.t.config.values.m_pModVer->GetDescription().empty());
  EXPECT_EQ(Control<QLabel>(first, "1104")->text().toStdString(), s.t.config.values.m_pModVer->GetDescription());
  EXPECT_TRUE(first->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // The focus is on OK: the box's focus child, whether or not the window system made it active.
  EXPECT_EQ(first->focusWidget(), Control<QWidget>(first, "1"));
}

// A sheet opened twice is one sheet, at the page it showed.
TEST(SettingsSheetTest, OpenTwice) {
  SheetScenario s(Desktop());
  CParameterProps& sheet = s.Open(2);
  s.ui->OpenSettings(0);
  EXPECT_EQ(s.ui->Sheet(), &sheet);
  EXPECT_EQ(sheet.GetActiveIndex(), 2);
  s.ui->CloseSettings();
  EXPECT_FALSE(s.ui->IsOpen());
}
