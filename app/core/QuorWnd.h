// CQuorWnd: the hidden main window. The target of the timers (timer 1 and the property-request
// time-outs), of the renderer's notifications and of the property-request completions; the
// message boxes of the service are logged, as the service has no desktop.
#pragma once

#include <string>

#include "platform/loop/Window.h"

constexpr UINT TRASH_TIMER_ID = 1;
constexpr UINT SC_CLOSE = 0xF060;
constexpr UINT WM_DESTROY = 0x0002;

class CQvnclntAppImp;

class CQuorWnd : public QvWindowObject {
 public:
  // `core` outlives the window.
  explicit CQuorWnd(CQvnclntAppImp& core);
  ~CQuorWnd() override;

  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Timer 1 every "TrashInterval" seconds.
  BOOL StartTimer();
  // The service has no tray icon: only the connection state is kept (SetState).
  BOOL SetTrayState(BOOL show, int state, const char* tipSuffix = nullptr, const char* stateName = nullptr);
  void SetState(int state, const char* name);
  int GetState() const { return m_nState; }

 private:
  void OnTimer(UINT id);
  void OnRendererNotify(UINT code, LPARAM job);

  CQvnclntAppImp& m_core;
  int m_nState = 0;
  UINT m_nTimer = 0;
};

// The message box of every subsystem: the service (and every quiet run) logs the text as a
// warning and answers `suppressedAnswer`.
int ShowMessageBox(const std::string& text, const char* caption, UINT type, UINT helpId, int suppressedAnswer);
int ShowMessageBoxNoCaption(const std::string& text, UINT type, UINT helpId, int suppressedAnswer);
