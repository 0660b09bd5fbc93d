#include <gtest/gtest.h>

#include "app/ui/decisions/BoxRule.h"
#include "app/ui/decisions/BoxTypes.h"
#include "support/SheetTestSupport.h"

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
