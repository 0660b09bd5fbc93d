// Installation and removal of the service program as a systemd service: installing writes and
// enables a unit, removing disables and deletes it. The unit directory and the systemctl program
// come from QV_SYSTEMD_UNIT_DIR and QV_SYSTEMCTL when set.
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

constexpr const char* SERVICE_NAME = "Qvn32svc";
constexpr const char* SERVICE_DISPLAY_NAME = "QV Client Service Windows";
constexpr const char* SERVICE_DESCRIPTION =
    "Quorvane Client component that receives, decompresses and decrypts print jobs and forwards them "
    "to the respective printer.";

struct ServiceSetup {
  std::string unitDirectory;  // where the unit file goes
  std::string systemctl;      // the service manager's control program
  std::string programPath;    // the service program's absolute path

  // The defaults, overridden by QV_SYSTEMD_UNIT_DIR and QV_SYSTEMCTL.
  static ServiceSetup FromEnvironment(const std::string& programPath);
  std::string UnitPath() const;
};

// The unit text for the program and account (empty or "LocalSystem": root).
std::string BuildServiceUnit(const std::string& programPath, const std::string& account);

// /install with the switches' account (/username or "user:") and /password. Returns the exit code.
int InstallService(const ServiceSetup& setup, const CCmdLineHelper& args, BOOL quiet);
// /uninstall, /deinstall. Returns the exit code.
int RemoveService(const ServiceSetup& setup, BOOL quiet);
