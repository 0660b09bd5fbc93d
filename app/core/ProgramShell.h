// IProgramShell: the user-interface toolkit of a program that has a desktop (the settings tool, the
// desktop program, the in-process library's thread). It owns the toolkit's application object,
// gives the main window its user interface and runs the thread's message loop together with the
// toolkit's events. The service program runs without one.
#pragma once

#include <functional>
#include <memory>

class CQuorWnd;
class IUserInterface;

namespace platform {
class MessageLoop;
}

class IProgramShell {
 public:
  virtual ~IProgramShell() = default;
  // The user interface of `window` (boxes, tray, settings); lives as long as the shell.
  virtual IUserInterface& UserInterface() = 0;
  // A display the user sees (not the offscreen stand-in): boxes can be answered.
  virtual bool HasDisplay() const = 0;
  // No display could be opened and the toolkit stands in with an invisible one that nobody chose
  // (QT_QPA_PLATFORM does not ask for it): a window shown there is never seen.
  virtual bool IsHeadless() const { return false; }
  // Runs `loop` and the toolkit's events until WM_QUIT; returns its code.
  virtual int Run(platform::MessageLoop& loop) = 0;
};

// Makes the shell for the main window; null when none can be made.
using ProgramShellFactory = std::function<std::unique_ptr<IProgramShell>(CQuorWnd& window)>;
