#include <gtest/gtest.h>

#include "app/ui/decisions/BoxRule.h"
#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/decisions/TrayDecision.h"
#include "support/SheetTestSupport.h"

TEST(BoxRuleTest, WhoShowsBoxes) {
  struct Case {
    BoxContext context;
    bool configBox;
    bool shown;
  };
  const Case cases[] = {
      // The service shows nothing of its own ...
      {{UiBuild::Service, false, false, false, true}, false, false},
      // ... but the settings dialogs' boxes, and everything in its settings modes.
      {{UiBuild::Service, false, false, false, true}, true, true},
      {{UiBuild::Service, true, false, false, true}, false, true},
      {{UiBuild::Service, false, true, false, true}, false, true},
      {{UiBuild::Service, false, true, true, true}, true, false},
      {{UiBuild::Desktop, false, false, false, true}, false, true},
      {{UiBuild::Desktop, false, false, true, true}, false, false},
      // Nobody could answer a box without a display.
      {{UiBuild::Desktop, false, false, false, false}, false, false},
      {{UiBuild::Library, false, false, false, true}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldShowBox(c.context, c.configBox), c.shown)
        << static_cast<int>(c.context.build) << c.context.guiMode << c.context.configOnly << c.context.quiet
        << c.context.displayAvailable << c.configBox;
  }
}

// The settings dialogs' box is topmost and task-modal and says it is one of theirs; the bandwidth
// prompt carries its bounds and the warning icon.
TEST(BoxRuleTest, ConfigMessageBoxes) {
  sheettest::TestBoxes boxes;
  ConfigMessageBoxId(boxes, 61719, MB_OK);
  ShowBandwidthRangeError(boxes);
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].text, "Enter a positive integer.");
  EXPECT_EQ(boxes.shown[0].type, MB_TOPMOST | MB_TASKMODAL);
  EXPECT_TRUE(boxes.shown[0].configBox);
  EXPECT_EQ(boxes.shown[1].text, "Enter an integer between 1 and 10000.");
  EXPECT_EQ(boxes.shown[1].type, MB_ICONWARNING | MB_TOPMOST | MB_TASKMODAL);
}

TEST(TrayDecisionTest, DecisionTable) {
  struct Case {
    TrayRequest request;
    TrayOp op;
    BOOL result;
    UINT icon;
    bool shownAfter;
    const char* log;
  };
  const Case cases[] = {
      // No configuration yet, or a restricted user: nothing, and no failure.
      {{false, false, false, true, false, true, 1, ""}, TrayOp::None, TRUE, 0, false, nullptr},
      {{true, true, false, true, false, true, 1, ""}, TrayOp::None, TRUE, 0, false, nullptr},
      // An administrator gets the icon even with "RestrictGUI".
      {{true, true, true, true, false, true, 1, ""}, TrayOp::Add, TRUE, IDI_TRAY_CONNECTED, true, nullptr},
      // No tray to put it into.
      {{true, false, false, false, false, true, 1, ""}, TrayOp::None, FALSE, 0, false, "no wnd"},
      {{true, false, false, true, false, true, 0, ""}, TrayOp::Add, TRUE, IDI_TRAY_WAITING, true, nullptr},
      {{true, false, false, true, true, true, 1, ""}, TrayOp::Modify, TRUE, IDI_TRAY_CONNECTED, true, nullptr},
      {{true, false, false, true, true, false, 1, ""}, TrayOp::Delete, TRUE, IDI_TRAY_CONNECTED, false, nullptr},
      {{true, false, false, true, false, false, 1, ""}, TrayOp::None, TRUE, 0, false, "not there"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    const TrayDecision d = DecideTray(c.request);
    EXPECT_EQ(d.op, c.op);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.icon, c.icon);
    EXPECT_EQ(d.shownAfter, c.shownAfter);
    EXPECT_STREQ(d.logLine, c.log);
  }
  TrayRequest vc;
  vc.tipSuffix = " VC";
  EXPECT_EQ(DecideTray(vc).tip, "Quorvane Client VC");
  vc.tipSuffix = " " + std::string(200, 's');
  const std::string tip = DecideTray(vc).tip;
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip.substr(0, 16), "Quorvane Client ");
}
