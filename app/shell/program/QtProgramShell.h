// CQtProgramShell: the toolkit's side of a program with a desktop: its application object, the
// hidden window's user interface and the loop that serves both.
#pragma once

#include <memory>
#include <string>

#include "app/core/ProgramShell.h"

class CQtApplicationHost;
class CQtUserInterface;

class CQtProgramShell : public IProgramShell {
 public:
  CQtProgramShell(CQuorWnd& window, const std::string& programName);
  ~CQtProgramShell() override;

  IUserInterface& UserInterface() override;
  bool HasDisplay() const override;
  bool IsHeadless() const override;
  int Run(platform::MessageLoop& loop) override;

  // The toolkit can be used on this thread (the user interface exists).
  bool IsUsable() const { return m_pUi != nullptr; }

 private:
  std::unique_ptr<CQtApplicationHost> m_pApp;
  std::unique_ptr<CQtUserInterface> m_pUi;
};

// The shell of `window`, for a program's shell factory; null when the toolkit cannot be used on
// this thread (a host's application object lives on another).
std::unique_ptr<IProgramShell> CreateQtProgramShell(CQuorWnd& window, const std::string& programName);
