// A hidden window: a message target on the message loop of the thread that created it. Messages
// reach it posted (QvPostMessage, from any thread), sent (QvSendMessage, on its own thread) or as
// timer ticks (WM_TIMER with the timer id in wParam).
#pragma once

#include <functional>

#include "platform/loop/MessageLoop.h"
#include "platform/loop/WindowMessage.h"

struct QvWindowObject {
  using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

  // Registers the window with the calling thread's loop; `handler`, when given, receives every
  // message that OnMessage does not override.
  explicit QvWindowObject(Handler handler = {});
  // Unregisters the window, kills its timers and drops its queued messages. Must run on the
  // window's own thread.
  virtual ~QvWindowObject();
  QvWindowObject(const QvWindowObject&) = delete;
  QvWindowObject& operator=(const QvWindowObject&) = delete;

  virtual LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  HWND GetSafeHwnd() { return this; }
  platform::MessageLoop& Loop() const { return *m_loop; }
  UINT SetTimer(UINT id, UINT elapseMs) { return m_loop->SetTimer(this, id, elapseMs); }
  BOOL KillTimer(UINT id) { return m_loop->KillTimer(this, id); }

 private:
  platform::MessageLoop* m_loop;
  Handler m_handler;
};

// TRUE while the window exists.
BOOL QvIsWindow(HWND window);
// Calls the window's handler directly. Only on the window's own thread; elsewhere 0 is returned.
LRESULT QvSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
