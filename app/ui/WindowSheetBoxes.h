// The settings sheet's message boxes through the hidden main window: shown where the window shows
// boxes (the build, the mode, /q, a display), logged otherwise. The sheet's own boxes are shown by
// the service program too, as it shows the sheet only as the settings tool.
#pragma once

#include "app/ui/decisions/SheetServices.h"

class CQuorWnd;

class CWindowSheetBoxes : public ISheetBoxes {
 public:
  // `window` outlives the boxes.
  explicit CWindowSheetBoxes(CQuorWnd& window) : m_window(window) {}

  int Show(const std::string& text, const char* caption, UINT type, int suppressedAnswer, bool configBox) override;

 private:
  CQuorWnd& m_window;
};
