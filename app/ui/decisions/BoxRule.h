// The box routines of the settings dialogs. Whether a box is shown or only logged is the main
// window's rule (CQuorWnd::ShowMessageBox).
#pragma once

#include <string>

#include "app/ui/decisions/SheetServices.h"

// The settings dialogs' boxes: topmost and task-modal, help id 0, suppressed answer IDOK; marked
// as theirs, so that the service program (IsServiceProcess of this process) shows them where it
// shows the dialogs, even outside its settings modes (CWindowSheetBoxes). The Id form loads the
// text from the string table.
int ConfigMessageBox(ISheetBoxes& boxes, const std::string& text, UINT type);
int ConfigMessageBoxId(ISheetBoxes& boxes, UINT textId, UINT type);
// Prompt 61714 with 1 and 10000, with the warning icon.
int ShowBandwidthRangeError(ISheetBoxes& boxes);
// Whether process `processId` runs the service program (qvn32svc, whatever the case). FALSE, with
// the reason logged, when its program cannot be read.
BOOL IsServiceProcess(DWORD processId);
