// The desktop program: the print client of the logged-on user, with a tray icon.
#include "app/shell/program/QtProgramShell.h"
#include "desktop/app/DesktopApp.h"
#include "foundation/modules/ClientBuild.h"

int main(int argc, char** argv) {
  // The per-user settings, the client specifier and the tray follow the build kind.
  SetClientBuild(ClientBuild::Desktop);
  CDesktopApp app;
  app.SetShellFactory([](CQuorWnd& window) { return CreateQtProgramShell(window, "qvnclnt32"); });
  return app.Main(argc, argv);
}
