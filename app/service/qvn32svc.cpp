// The service program: receives print jobs over TCP and prints them. As the settings tool
// (/GUI, /config) it shows the settings on the desktop.
#include "app/service/QvnclntApp.h"
#include "app/shell/program/QtProgramShell.h"

int main(int argc, char** argv) {
  CQvnclntApp app;
  app.SetShellFactory([](CQuorWnd& window) { return CreateQtProgramShell(window, "qvn32svc"); });
  return app.Main(argc, argv);
}
