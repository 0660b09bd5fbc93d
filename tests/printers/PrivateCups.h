// A private CUPS scheduler for tests: its own server root in a temporary directory, a UNIX socket,
// printers that print to /dev/null with the test PPD files. Started once per test process.
#pragma once

#include <cups/cups.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Has only a private constructor and comes from Get, so one scheduler serves every test in the
// process.
class PrivateCups {
 public:
  // A function-local static: the constructor runs on the first call, and the destructor runs at
  // process exit, where it stops cupsd and deletes the directory.
  static PrivateCups& Get() {
    static PrivateCups instance;
    return instance;
  }

  // True only when cupsd was forked and answered lpstat within the wait; a failed mkdtemp, fork or
  // start leaves m_pid at 0.
  bool Ok() const { return m_pid > 0; }
  const std::string& Socket() const { return m_socket; }

  // QV_TEST_SOURCE_DIR must be defined when this header is compiled.
  static std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/printers/data/" + name; }

  // Adds (or changes) a printer with the given PPD, comment and location; enabled and accepting.
  bool AddPrinter(const std::string& name, const std::string& ppd, const std::string& comment = "",
                  const std::string& location = "") {
    // Every admin command uses -h with the private socket so it never reaches the system
    // scheduler. The file: device needs FileDevice Yes in cups-files.conf.
    std::vector<std::string> args = {"lpadmin", "-h", m_socket, "-p", name, "-E", "-v", "file:///dev/null"};
    if (!ppd.empty()) {
      args.insert(args.end(), {"-P", ppd});
    } else {
      // With no PPD the printer gets the raw model.
      args.insert(args.end(), {"-m", "raw"});
    }
    args.insert(args.end(), {"-D", comment, "-L", location});
    return Run(args);
  }

  bool Disable(const std::string& name) { return Run({"cupsdisable", "-h", m_socket, name}); }
  bool Enable(const std::string& name) { return Run({"cupsenable", "-h", m_socket, name}); }

  // SIGTERM followed by a blocking waitpid reaps cupsd before its directory goes. remove_all takes
  // an error_code so a failed cleanup cannot throw from the destructor.
  ~PrivateCups() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    if (!m_root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_root, ec);
    }
  }

 private:
  PrivateCups() {
    // mkdtemp fills in the X's in place. If it fails, m_root stays empty and the destructor
    // removes nothing.
    char pattern[] = "/tmp/qv-cups-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return;
    }
    m_root = pattern;
    // Widens the 0700 mode that mkdtemp gives the directory.
    chmod(m_root.c_str(), 0755);
    for (const char* dir : {"spool", "spool/tmp", "cache", "run", "log", "ppd"}) {
      std::filesystem::create_directories(m_root + "/" + dir);
    }
    m_socket = m_root + "/cups.sock";
    // cupsd listens only on the socket, and every location allows all, so lpadmin needs no
    // credentials.
    std::ofstream(m_root + "/cupsd.conf") << "Listen " << m_socket << "\n"
                                          << "LogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                          << "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                                          << "<Location /admin>\nOrder allow,deny\nAllow all\n</Location>\n"
                                          << "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
    // Every state, spool and log path lies under m_root; only the filters and data come from the
    // system installation.
    std::ofstream(m_root + "/cups-files.conf")
        << "ServerRoot " << m_root << "\nRequestRoot " << m_root << "/spool\nCacheDir " << m_root
        << "/cache\nStateDir " << m_root << "/run\nTempDir " << m_root << "/spool/tmp\nAccessLog " << m_root
        << "/log/access_log\nErrorLog " << m_root << "/log/error_log\nPageLog " << m_root
        << "/log/page_log\nFileDevice Yes\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n";
    const pid_t pid = fork();
    // The child runs cupsd with -f so it stays in the foreground and the forked pid is the daemon
    // itself, which kill and waitpid need. _exit(127) ends a child whose exec failed without
    // running the parent's exit handlers.
    if (pid == 0) {
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (m_root + "/cupsd.conf").c_str(), "-s",
            (m_root + "/cups-files.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) {
      return;
    }
    m_pid = pid;
    // Both settings point at the private server: the environment variable for the command-line
    // tools, cupsSetServer for CUPS calls in this process.
    setenv("CUPS_SERVER", m_socket.c_str(), 1);
    cupsSetServer(m_socket.c_str());
    // Polls for up to 200 x 20 ms = 4 s until the socket exists and lpstat -r exits with 0.
    for (int i = 0; i < 200; ++i) {
      if (access(m_socket.c_str(), F_OK) == 0 && Run({"lpstat", "-h", m_socket, "-r"})) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Start timed out: stop and reap cupsd, and reset m_pid so Ok reports false.
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }

  // Succeeds only if the child exits normally with status 0. A failed fork gives false, and an
  // exec that cannot find the tool on PATH exits with 127, which also gives false.
  static bool Run(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The argv pointers refer to the strings in args, which stay valid in the child until exec.
      std::vector<char*> argv;
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      // Only stdout is silenced; the tools' stderr still reaches the test log.
      freopen("/dev/null", "w", stdout);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string m_root;
  std::string m_socket;
  pid_t m_pid = 0;
};
