// The service program: receives print jobs over TCP and prints them.
#include "app/service/QvnclntApp.h"

int main(int argc, char** argv) {
  CQvnclntApp app;
  return app.Main(argc, argv);
}
