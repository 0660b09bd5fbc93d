#include "app/ui/WindowSheetBoxes.h"

#include "app/core/QuorWnd.h"
#include "app/ui/decisions/BoxRule.h"
#include "platform/system/ProcessInfo.h"

int CWindowSheetBoxes::Show(const std::string& text, const char* caption, UINT type, int suppressedAnswer,
                            bool configBox) {
  // The settings dialogs' own boxes are shown by the service program too, wherever it shows the
  // dialogs; the per-user builds show every box anyway.
  const BOOL forceShow = configBox && IsServiceProcess(platform::GetCurrentProcessId()) ? TRUE : FALSE;
  return m_window.ShowMessageBox(text, caption, type, 0, suppressedAnswer, forceShow);
}
