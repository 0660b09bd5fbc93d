#include "app/ui/decisions/BoxRule.h"

#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/decisions/NumberExchange.h"
#include "foundation/text/StringTable.h"

int ConfigMessageBox(ISheetBoxes& boxes, const std::string& text, UINT type) {
  return boxes.Show(text, nullptr, type | MB_TOPMOST | MB_TASKMODAL, IDOK, true);
}

int ConfigMessageBoxId(ISheetBoxes& boxes, UINT textId, UINT type) {
  return ConfigMessageBox(boxes, LoadResString(textId), type);
}

int ShowBandwidthRangeError(ISheetBoxes& boxes) {
  return ConfigMessageBox(boxes, FormatRangePrompt(1, 10000, false), MB_ICONWARNING);
}
