// CLibraryToolkit: the desktop toolkit of the thread that runs the library's hidden window (the
// library thread, or the caller of the settings entry). It makes the toolkit's application object
// when the host process has none; a host's own object on another thread cannot carry this
// thread's windows, so the library then runs without tray and sheet and logs its boxes. Without a
// reachable display the toolkit runs offscreen: no tray, boxes logged, since nobody could answer
// them. The host's locale is left as it was.
//
// When the display ends under a toolkit that is the thread's own, the toolkit's display library
// ends the whole process from inside this thread (it calls exit() here, with the host's threads
// and the library's objects still at work). The toolkit hears it coming and hands the thread to
// the owner's display-end handler instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

class CQtApplicationHost;
class QEventLoop;
class CLibraryUserInterface;
class CQuorWnd;

namespace platform {
class MessageLoop;
}

class CLibraryToolkit {
 public:
  CLibraryToolkit();
  ~CLibraryToolkit();
  CLibraryToolkit(const CLibraryToolkit&) = delete;
  CLibraryToolkit& operator=(const CLibraryToolkit&) = delete;

  // `handler` runs on this thread, in place of the toolkit's end of the process, when the display
  // ends (with the display library's words and the display's name); it must not return, since
  // what called it would end the process. Only where this thread's toolkit shows a display.
  using DisplayEndHandler = std::function<void(const std::string& why, const std::string& display)>;
  void SetDisplayEndHandler(DisplayEndHandler handler);

  // This thread can show windows.
  bool IsUsable() const;
  // A display the user sees (not the offscreen stand-in).
  bool HasDisplay() const;

  // Gives `window` its user interface (none when the toolkit cannot be used here); boxes are
  // logged without a display. Detach before the window goes.
  void Attach(CQuorWnd& window);
  void Detach(CQuorWnd& window);
  // The window goes on without its user interface, and the toolkit's objects are left to the
  // process's end instead of being destroyed: the process ends under the library (its host left
  // without FinalizeDLL, so the toolkit's own objects of the process may be gone already), or the
  // display has ended.
  void Abandon(CQuorWnd& window);
  CLibraryUserInterface* UserInterface() const { return m_pUi.get(); }

  // Runs the thread's message loop until WM_QUIT, together with the toolkit's events where it is
  // used; its code.
  int Run(platform::MessageLoop& loop);
  // Serves the thread's message loop and the toolkit until Stop (from a handler). Neither posts
  // WM_QUIT nor ends the toolkit's loops, so a host's own loop on this thread runs on.
  void RunUntilStopped(platform::MessageLoop& loop);
  void Stop();

 private:
  std::unique_ptr<CQtApplicationHost> m_pApp;
  QEventLoop* m_pWaiter = nullptr;
  bool m_bStopped = false;
  std::unique_ptr<CLibraryUserInterface> m_pUi;
  DisplayEndHandler m_onDisplayEnd;
};
