#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "app/ui/dialogs/PrinterClassDlg.h"
#include "app/ui/sheet/Assignment.h"
#include "support/SheetWidgetTestSupport.h"

using namespace sheettest;

namespace {

struct AssignmentScenario : SheetScenario {
  explicit AssignmentScenario(SheetVariant variant = Desktop()) : SheetScenario(std::move(variant)) {}
  CAssignment& OpenPage() {
    Open(1);
    CAssignment& page = *qttest::Child<CAssignment>(ui->Sheet(), "137");
    list = qttest::Control<QTreeWidget>(&page, "1001");
    return page;
  }
  QStringList Ids() const {
    QStringList ids;
    for (int i = 0; i < list->topLevelItemCount(); ++i) ids << list->topLevelItem(i)->text(1);
    return ids;
  }
  QTreeWidgetItem* Row(int i) const { return list->topLevelItem(i); }
  QTreeWidget* list = nullptr;
};

// Answers the class dialog that `action` opens: types `text` and presses OK, or cancels.
void AnswerClassDialog(const QString& text, bool ok, QStringList* offered = nullptr) {
  QTimer::singleShot(0, [=] {
    auto* dialog = dynamic_cast<CPrinterClassDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    auto* combo = dialog->findChild<QComboBox*>("1031");
    if (offered != nullptr) {
      for (int i = 0; i < combo->count(); ++i) *offered << combo->itemText(i);
    }
    combo->setEditText(text);
    ok ? dialog->accept() : dialog->reject();
  });
}

}  // namespace

// Printers come and go by ID while the page is open; the marked row stays marked.
TEST(AssignmentPageTest, ListFollowsPrinterListChanges) {
  AssignmentScenario s;
  s.OpenPage();
  EXPECT_EQ(s.Ids(), (QStringList{"1", "2", "5"}));
  EXPECT_EQ(s.list->headerItem()->text(0), "Printer");
  EXPECT_EQ(s.list->headerItem()->text(1), "ID");
  EXPECT_EQ(s.list->headerItem()->text(2), "Class");
  const int width = s.list->viewport()->width();
  EXPECT_NEAR(s.list->columnWidth(0), width * 0.70, 2);
  EXPECT_NEAR(s.list->columnWidth(1), width * 0.15, 2);
  EXPECT_NEAR(s.list->columnWidth(2), width * 0.15, 2);
  EXPECT_EQ(s.Row(1)->text(2), "PS");
  EXPECT_EQ(s.Row(1)->checkState(0), Qt::Unchecked);
  s.list->setCurrentItem(s.Row(2));  // Plotter, ID 5

  s.t.printers.Add(3, "New", false);
  s.t.printers.Remove(1);
  s.t.printers.NotifyWindows();
  qttest::Pump();
  EXPECT_EQ(s.Ids(), (QStringList{"2", "3", "5"}));
  EXPECT_EQ(s.Row(1)->text(0), "New");
  EXPECT_EQ(s.list->currentItem()->text(1), "5");
  EXPECT_TRUE(s.list->currentItem()->isSelected());

  // Closed, the page no longer listens.
  s.ui->CloseSettings();
  EXPECT_TRUE(s.t.printers.windows.empty());
}

// Space sets every selected row to the opposite of the first one's check; Ctrl+A selects all;
// "&Select" and "&Unselect" need a selected row and a user who may edit.
TEST(AssignmentPageTest, KeysAndMenu) {
  AssignmentScenario s;
  CAssignment& page = s.OpenPage();
  {
    std::unique_ptr<QMenu> menu = page.BuildContextMenu();
    EXPECT_EQ(menu->defaultAction()->objectName(), "32774");
    EXPECT_EQ(menu->defaultAction()->text(), "&Reload");
    EXPECT_FALSE(menu->findChild<QAction*>("32777")->isEnabled());
    EXPECT_FALSE(menu->findChild<QAction*>("32778")->isEnabled());
  }
  s.list->setFocus();
  s.Row(1)->setSelected(true);  // Lab, unchecked
  s.Row(2)->setSelected(true);  // Plotter, checked
  QTest::keyClick(s.list, Qt::Key_Space);
  EXPECT_EQ(s.Row(1)->checkState(0), Qt::Checked);
  EXPECT_EQ(s.Row(2)->checkState(0), Qt::Checked);
  EXPECT_EQ(s.Row(0)->checkState(0), Qt::Checked);
  QTest::keyClick(s.list, Qt::Key_Space);
  EXPECT_EQ(s.Row(1)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(s.Row(2)->checkState(0), Qt::Unchecked);

  QTest::keyClick(s.list, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(s.list->selectedItems().size(), 3);
  std::unique_ptr<QMenu> menu = page.BuildContextMenu();
  QAction* select = menu->findChild<QAction*>("32777");
  ASSERT_TRUE(select->isEnabled());
  select->trigger();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Row(i)->checkState(0), Qt::Checked);
  menu->findChild<QAction*>("32778")->trigger();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Row(i)->checkState(0), Qt::Unchecked);

  // The working copy goes to the printer list only with OK.
  EXPECT_TRUE(s.t.printers.applied.empty());
  s.ui->Sheet()->OnOK();
  ASSERT_EQ(s.t.printers.applied.size(), 3u);
  for (const CPrinterInfo& record : s.t.printers.applied) EXPECT_EQ(record.m_bEnabled, FALSE);
}

// "&Reload" asks the main window for its reload (the running client's, or the library's own), in
// every build, and fills the list once it has succeeded; a reload that failed, or one that ends
// after the sheet was closed, leaves the page alone (the window says what failed).
TEST(AssignmentPageTest, ReloadFillsTheListOnceItSucceeded) {
  for (const SheetVariant& variant : {Desktop(), Library()}) {
    AssignmentScenario s(variant);
    CAssignment& page = s.OpenPage();
    s.t.printers.Add(9, "Late");
    page.BuildContextMenu()->findChild<QAction*>("32774")->trigger();
    EXPECT_EQ(s.t.core.reloads, 1);
    EXPECT_EQ(s.Ids(), (QStringList{"1", "2", "5"}));
    s.t.core.EndReload(true);
    EXPECT_EQ(s.Ids(), (QStringList{"1", "2", "5", "9"}));

    s.t.printers.Add(11, "Later");
    page.OnReload();
    s.t.core.EndReload(false);
    EXPECT_EQ(s.Ids(), (QStringList{"1", "2", "5", "9"}));
    EXPECT_TRUE(s.t.boxes.shown.empty());

    page.OnReload();
    s.ui->CloseSettings();
    s.t.core.EndReload(true);
    EXPECT_EQ(s.t.core.reloads, 3);
  }
}

// A restricted user sees a grey list whose checks do not change, and a disabled 1074.
TEST(AssignmentPageTest, RestrictedUserGreyListRevertsChecks) {
  AssignmentScenario s;
  s.t.config.values.m_bAdminOnly = TRUE;
  s.t.core.admin = false;
  CAssignment& page = s.OpenPage();
  EXPECT_EQ(s.list->palette().color(QPalette::Base), s.list->palette().color(QPalette::Button));
  EXPECT_FALSE(Control<QCheckBox>(&page, "1074")->isEnabled());
  s.Row(0)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(s.Row(0)->checkState(0), Qt::Checked);
  s.list->setFocus();
  s.Row(0)->setSelected(true);
  QTest::keyClick(s.list, Qt::Key_Space);
  EXPECT_EQ(s.Row(0)->checkState(0), Qt::Checked);
  EXPECT_FALSE(page.BuildContextMenu()->findChild<QAction*>("32777")->isEnabled());
  // No class dialog for a user who may not edit.
  QTest::keyClick(s.list, Qt::Key_Return);
  EXPECT_EQ(s.Row(0)->text(2), "");
  QWidget* setup = s.ShowPage("136");
  EXPECT_FALSE(Control<QCheckBox>(setup, "1009")->isEnabled());
  QWidget* advanced = s.ShowPage("138");
  for (const char* id : {"1041", "1004", "1040", "1042", "1074"}) {
    EXPECT_FALSE(Control<QWidget>(advanced, id)->isEnabled()) << id;
  }
}

// Without connection-service support (an old client's settings in /GUI) 1074 is disabled.
TEST(AssignmentPageTest, SendPropertiesNeedsConnectionServiceSupport) {
  AssignmentScenario s({UiBuild::Service, true, false, "192.0.2.7"});
  s.t.config.values.m_nVersion = 2;
  CConfiguration::SetSettingsGuiMode(TRUE);
  CAssignment& page = s.OpenPage();
  EXPECT_FALSE(Control<QCheckBox>(&page, "1074")->isEnabled());
  CConfiguration::SetSettingsGuiMode(FALSE);
}

// Enter and a double click open the class dialog. A class typed there is offered by the next
// dialog of the same sheet, and joins "PrinterClasses" only with OK: Cancel forgets it.
TEST(AssignmentPageTest, ClassDialogAndNewClasses) {
  for (const bool ok : {false, true}) {
    AssignmentScenario s;
    CAssignment& page = s.OpenPage();
    s.list->setFocus();
    s.list->setCurrentItem(s.Row(0));
    AnswerClassDialog("XPS", true);
    QTest::keyClick(s.list, Qt::Key_Return);
    EXPECT_EQ(s.Row(0)->text(2), "XPS");

    QStringList offered;
    AnswerClassDialog("pcl5", true, &offered);
    page.EditPrinterClass(2);
    EXPECT_TRUE(offered.contains("XPS"));
    EXPECT_EQ(s.Row(2)->text(2), "pcl5");

    // A refused text keeps the dialog open with its box; Cancel then leaves the row alone.
    QTimer::singleShot(0, [&] {
      auto* dialog = dynamic_cast<CPrinterClassDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->findChild<QComboBox*>("1031")->setEditText("TOOLONGX");
      dialog->accept();
      EXPECT_TRUE(dialog->isVisible());
      dialog->reject();
    });
    emit s.list->itemDoubleClicked(s.Row(1), 0);
    EXPECT_EQ(s.Row(1)->text(2), "PS");
    ASSERT_EQ(s.t.boxes.shown.size(), 1u);
    EXPECT_EQ(s.t.boxes.shown[0].text, "Max. 7 characters permitted.");

    if (ok) {
      s.ui->Sheet()->OnOK();
      EXPECT_EQ(s.t.config.values.m_lstPrinterClasses, (std::vector<std::string>{"PCL5", "PS", "TXT", "XPS"}));
      EXPECT_EQ(s.t.printers.applied[0].m_strClass, "XPS");
    } else {
      s.ui->Sheet()->OnCancel();
      EXPECT_EQ(s.t.config.values.m_lstPrinterClasses, (std::vector<std::string>{"PCL5", "PS", "TXT"}));
      EXPECT_TRUE(s.t.printers.applied.empty());
    }
  }
}

// The class dialog shows a long name cut, and refuses blanks and commas.
TEST(AssignmentPageTest, ClassDialogRules) {
  sheettest::TestBoxes boxes;
  CSheetClasses classes({"PCL5", "PS"});
  CPrinterClassDlg dialog(std::string(31, 'n'), "", classes, boxes);
  EXPECT_EQ(dialog.findChild<QLineEdit*>("1036")->text(), QString(30, 'n') + "...");
  QComboBox* combo = dialog.findChild<QComboBox*>("1031");
  EXPECT_EQ(combo->currentText(), "PCL5");
  EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  combo->setEditText("A,B");
  dialog.accept();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Blank spaces and commas are not allowed.");
  EXPECT_TRUE(boxes.shown[0].configBox);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  combo->setEditText("TXT");
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.GetClass(), "TXT");
  EXPECT_EQ(classes.Typed(), std::vector<std::string>{"TXT"});
}
