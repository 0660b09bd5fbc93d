// CDesktopApp: the application object of the desktop program qvnclnt32. The service program's
// start-up without the service part: no installation, removal or usage text; every switch it
// does not use is ignored, and the program starts with the command line's options. /install
// applies /e0, /e1 and /cs and ends without listening. A plain start while the desktop program
// already runs for this user hands over to it (its settings open) and ends with 0.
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
  // Asks the desktop program already running for this user to show its settings, on a start
  // without a settings or management switch; TRUE when one took the request.
  BOOL HandOverToRunningClient();
  BOOL m_bEndedByCommand = FALSE;
};
