// Whether a message box is shown or only logged, and the box routines of the settings dialogs.
#pragma once

#include <string>

#include "app/ui/decisions/SheetServices.h"

struct BoxContext {
  UiBuild build = UiBuild::Service;
  bool guiMode = false;     // a GUI address is set (/GUI)
  bool configOnly = false;  // /config
  bool quiet = false;       // /q
  // A display the user sees. Without one (offscreen, no X server) nobody could answer a box.
  bool displayAvailable = true;
};

// The service program shows boxes only in its settings modes, and a box of the settings dialogs
// (`configBox`) whenever it runs them; the per-user builds show every box. Quiet runs and runs
// without a display show none.
bool ShouldShowBox(const BoxContext& context, bool configBox);

// The settings dialogs' boxes: topmost and task-modal, shown even by the service program (help id
// 0, suppressed answer IDOK). The Id form loads the text from the string table.
int ConfigMessageBox(ISheetBoxes& boxes, const std::string& text, UINT type);
int ConfigMessageBoxId(ISheetBoxes& boxes, UINT textId, UINT type);
// Prompt 61714 with 1 and 10000, with the warning icon.
int ShowBandwidthRangeError(ISheetBoxes& boxes);
