#include "app/service/ServiceInstaller.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/service/ConsoleMessage.h"
#include "foundation/DebugLog.h"
#include "platform/system/Process.h"

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string WithSystemText(const char* text, int error) {
  return std::string(text) + "\n\n" + std::strerror(error);
}

std::string UnitName() { return std::string(SERVICE_NAME) + ".service"; }

bool IsSystemAccount(const std::string& account) { return account.empty() || account == "LocalSystem"; }

// An account name goes into the unit file as one line: control characters could add lines.
bool HasControlCharacters(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The unit directory must exist and take new files.
bool ManagerReachable(const ServiceSetup& setup, int& error) {
  struct stat st {};
  if (stat(setup.unitDirectory.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = ENOTDIR;
    return false;
  }
  if (access(setup.unitDirectory.c_str(), W_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

int Systemctl(const ServiceSetup& setup, std::initializer_list<std::string> args) {
  std::vector<std::string> argv{setup.systemctl};
  argv.insert(argv.end(), args);
  return platform::RunProgram(argv);
}

bool WriteNewFile(const std::string& path, const std::string& text, int& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      close(fd);
      unlink(path.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) {
    error = errno;
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

ServiceSetup ServiceSetup::FromEnvironment(const std::string& programPath) {
  ServiceSetup setup;
  const char* dir = std::getenv("QV_SYSTEMD_UNIT_DIR");
  const char* ctl = std::getenv("QV_SYSTEMCTL");
  setup.unitDirectory = dir && *dir ? dir : "/etc/systemd/system";
  setup.systemctl = ctl && *ctl ? ctl : "systemctl";
  setup.programPath = programPath;
  return setup;
}

std::string ServiceSetup::UnitPath() const { return unitDirectory + "/" + UnitName(); }

std::string BuildServiceUnit(const std::string& programPath, const std::string& account) {
  std::string unit;
  unit += "# " + std::string(SERVICE_DESCRIPTION) + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + std::string(SERVICE_DISPLAY_NAME) + "\n";
  unit += "After=network.target cups.service\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=\"" + programPath + "\"\n";
  if (!IsSystemAccount(account)) unit += "User=" + account + "\n";
  unit += "KillSignal=SIGTERM\n\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

int InstallService(const ServiceSetup& setup, const CCmdLineHelper& args, BOOL quiet) {
  int exitCode = EXIT_SVC_SUCCESS;
  std::string account;
  if (const std::string* value = args.GetSwitchValue("username"))
    account = Trim(*value);
  else if (const std::string* colonForm = args.GetSwitchValue("user:"))
    account = Trim(*colonForm);
  // A password has no use under systemd: it is neither stored nor logged.

  // The account must exist on this machine (the counterpart of the log-on right); the system
  // account always does.
  if (!IsSystemAccount(account)) {
    if (getpwnam(account.c_str()) != nullptr) {
      ConsoleMessage("The account " + account + " has been granted the \"Log On As A Service\" right.",
                     SERVICE_NAME, MB_ICONINFORMATION, quiet);
    } else {
      ConsoleMessage("Couldn't grant the right \"Log On As A Service\" to the account " + account + ".",
                     "Error", MB_ICONERROR, quiet);
      exitCode = EXIT_SVC_LOGON_RIGHT;
    }
  }

  int error = 0;
  if (!ManagerReachable(setup, error)) {
    ConsoleMessage(WithSystemText("Cannot open service manager:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_MANAGER;
  }
  if (HasControlCharacters(account)) {
    ConsoleMessage(WithSystemText("Service registration failed:", EINVAL), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  const std::string unitPath = setup.UnitPath();
  if (!WriteNewFile(unitPath, BuildServiceUnit(setup.programPath, account), error)) {
    ConsoleMessage(WithSystemText("Service registration failed:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  const int reload = Systemctl(setup, {"daemon-reload"});
  const int enable = reload == 0 ? Systemctl(setup, {"enable", UnitName()}) : reload;
  if (enable != 0) {
    unlink(unitPath.c_str());
    if (reload != 0) {
      ConsoleMessage(WithSystemText("Cannot open service manager:", ECONNREFUSED), "Error", MB_ICONERROR, quiet);
      return EXIT_SVC_MANAGER;
    }
    ConsoleMessage(WithSystemText("Service registration failed:", EIO), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  ConsoleMessage("Service registered successfully.", SERVICE_NAME, MB_ICONINFORMATION, quiet);
  return exitCode;
}

int RemoveService(const ServiceSetup& setup, BOOL quiet) {
  int error = 0;
  if (!ManagerReachable(setup, error)) {
    ConsoleMessage(WithSystemText("Cannot open service manager:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_MANAGER;
  }
  const std::string unitPath = setup.UnitPath();
  if (access(unitPath.c_str(), F_OK) != 0) {
    ConsoleMessage(WithSystemText("Service Qvnclnt32 not found:", errno), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_NOT_FOUND;
  }
  if (Systemctl(setup, {"is-active", "--quiet", UnitName()}) == 0) {
    ConsoleMessage("Service must be stopped before remove.", "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_NOT_STOPPED;
  }
  if (Systemctl(setup, {"disable", UnitName()}) != 0) {
    ConsoleMessage(WithSystemText("Cannot remove service:", EIO), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_DELETE;
  }
  if (unlink(unitPath.c_str()) != 0) {
    ConsoleMessage(WithSystemText("Cannot remove service:", errno), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_DELETE;
  }
  Systemctl(setup, {"daemon-reload"});
  ConsoleMessage("Service removed successfully.", SERVICE_NAME, MB_ICONINFORMATION, quiet);
  return EXIT_SVC_SUCCESS;
}
