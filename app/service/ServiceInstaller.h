// Installation and removal of the service program as a systemd service: installing writes and
// enables a unit, removing disables and deletes it. The unit directory, the systemctl program and
// the program that creates the service's account come from QV_SYSTEMD_UNIT_DIR, QV_SYSTEMCTL and
// QV_USERADD when set.
#pragma once

#include <string>

#include "app/service/CmdLineHelper.h"
#include "platform/text/WinTypes.h"

// Exit codes of the service program.
constexpr int EXIT_SVC_SUCCESS = 0;
constexpr int EXIT_SVC_USAGE = 1;
constexpr int EXIT_SVC_CANCELLED = 2;
constexpr int EXIT_SVC_LOGON_RIGHT = 3;
constexpr int EXIT_SVC_CREATE = 4;
constexpr int EXIT_SVC_MANAGER = 5;
constexpr int EXIT_SVC_NOT_STOPPED = 6;
constexpr int EXIT_SVC_DELETE = 7;
constexpr int EXIT_SVC_NOT_FOUND = 8;
// The service could not start (no settings store, no print system, no listener). A code of its
// own that systemd reports as a number, not as one of its named failures.
constexpr int EXIT_SVC_STARTUP = 9;
// The gateway (connection service) refused the client's login.
constexpr int EXIT_SVC_GATEWAY_REFUSED = 10;
// /GUI or /config with /rr: the client's configuration could not be read, or its printers could
// not be reloaded.
constexpr int EXIT_SVC_REMOTE = 11;
// /clearCache: the cached printer IDs could not be cleared.
constexpr int EXIT_SVC_CLEAR_CACHE = 12;

constexpr const char* SERVICE_NAME = "Qvn32svc";
constexpr const char* SERVICE_DISPLAY_NAME = "QV Client Service";
constexpr const char* SERVICE_DESCRIPTION =
    "Quorvane Client component that receives, decompresses and decrypts print jobs and forwards them "
    "to the respective printer.";

// The service's own account, a system user in group lp, used when /install names none.
constexpr const char* kServiceAccount = "quorvane";

struct ServiceSetup {
  std::string unitDirectory;  // where the unit file goes
  std::string systemctl;      // the service manager's control program
  std::string useradd;        // creates the service's own account
  std::string programPath;    // the service program's absolute path
  int listenPort = 4000;      // "Port": below the first unprivileged port the unit grants the right to bind it

  // The defaults, overridden by QV_SYSTEMD_UNIT_DIR, QV_SYSTEMCTL and QV_USERADD.
  static ServiceSetup FromEnvironment(const std::string& programPath);
  std::string UnitPath() const;
};

// The unit text for the program, the account (empty or "LocalSystem": root) and the listening port.
std::string BuildServiceUnit(const std::string& programPath, const std::string& account, int port);

// /install with the switches' account (/username or "user:", else the service's own account,
// created when missing) and /password. An account that does not exist installs nothing. Returns
// the exit code.
int InstallService(const ServiceSetup& setup, const CCmdLineHelper& args, BOOL quiet);
// /uninstall, /deinstall. Returns the exit code.
int RemoveService(const ServiceSetup& setup, BOOL quiet);
