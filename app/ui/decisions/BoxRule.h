// The box routines of the settings dialogs. Whether a box is shown or only logged is the main
// window's rule (CQuorWnd::ShowMessageBox).
#pragma once

#include <string>

#include "app/ui/decisions/SheetServices.h"

// The settings dialogs' boxes: topmost and task-modal, shown even by the service program (help id
// 0, suppressed answer IDOK). The Id form loads the text from the string table.
int ConfigMessageBox(ISheetBoxes& boxes, const std::string& text, UINT type);
int ConfigMessageBoxId(ISheetBoxes& boxes, UINT textId, UINT type);
// Prompt 61714 with 1 and 10000, with the warning icon.
int ShowBandwidthRangeError(ISheetBoxes& boxes);
