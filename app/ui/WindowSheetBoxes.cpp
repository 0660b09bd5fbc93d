#include "app/ui/WindowSheetBoxes.h"

#include "app/core/QuorWnd.h"

int CWindowSheetBoxes::Show(const std::string& text, const char* caption, UINT type, int suppressedAnswer,
                            bool configBox) {
  return m_window.ShowMessageBox(text, caption, type, 0, suppressedAnswer, configBox ? TRUE : FALSE);
}
