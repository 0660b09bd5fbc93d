// CDesktopApp: the application object of the desktop program qvnclnt32. The service program's
// start-up without the service part: no installation, removal or usage text; every switch it
// does not use is ignored, and the program starts with the command line's options. /install
// applies /e0, /e1 and /cs and ends without listening.
#pragma once

#include "app/service/QvnclntApp.h"

class CDesktopApp : public CQvnclntApp {
 public:
  BOOL InitInstance(int argc, char** argv) override;
  BOOL DoCommandLineActions() override;

 protected:
  bool WantsUserInterface() const override { return true; }

 private:
  void LogIgnoredSwitches();
  BOOL m_bEndedByCommand = FALSE;
};
