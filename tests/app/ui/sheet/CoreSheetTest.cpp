#include <gtest/gtest.h>

#include <QTreeWidget>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/ui/CoreSheetServices.h"
#include "app/ui/SettingsUi.h"
#include "app/ui/decisions/SheetApply.h"
#include "app/ui/sheet/Assignment.h"
#include "foundation/config/FullConfiguration.h"
#include "printers/list/PrinterList.h"
#include "support/PrinterStoreTestSupport.h"
#include "support/QtTestSupport.h"
#include "support/SheetTestSupport.h"

namespace {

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
// reports, OK reaches the main window, and what the save stored is what the next start reads.
TEST(CoreSheetTest, SheetOverARunningCore) {
  qvtest::TempRegistry registry;
  CFakeSpooler spooler;
  spooler.Add("Front");
  spooler.Add("Back");
  {
    RunningCore running(spooler);
    std::vector<WPARAM> closed;
    QvWindowObject mainWindow([&](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
      if (message == WM_SETTINGS_CLOSED) closed.push_back(wParam);
      return 0;
    });
    CCoreSheetServices services(running.core, {UiBuild::Desktop, false, false, ""}, &mainWindow);
    sheettest::TestBoxes boxes;
    CSettingsUi ui(services.Bind(boxes));
    ui.OpenSettings(1);
    qttest::Pump();
    QTreeWidget* list = ui.Sheet()->Assignment().List();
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
    qttest::Pump();
    EXPECT_EQ(closed, std::vector<WPARAM>{1});
    EXPECT_FALSE(running.Enabled("Back"));
    EXPECT_TRUE(running.Enabled("Side"));
    SheetServices bound = services.Bind(boxes);
    EXPECT_TRUE(SaveSheetSettings(bound));
    EXPECT_TRUE(boxes.shown.empty());
  }
  RunningCore again(spooler);
  EXPECT_FALSE(again.Enabled("Back"));
  EXPECT_TRUE(again.Enabled("Front"));
}
