/*
 * Sends readiness and stopping notices to systemd through libsystemd, ignores SIGHUP, and checks
 * whether systemd booted the machine and whether standard error is the journal stream that systemd
 * connected.
 */
#include "platform/system/ServiceManager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

void NotifyServiceReady(const std::string& status) {
  // One line: a line break would end the status text early.
  std::string line = status;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  // The status is passed as an argument to "%s", so a '%' in it is printed as it is.
  sd_notifyf(0, "READY=1\nSTATUS=%s", line.c_str());
}

void NotifyServiceStopping() { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }

void IgnoreHangup() { signal(SIGHUP, SIG_IGN); }

bool ServiceManagerRunning() { return sd_booted() > 0; }

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  // Exactly two numbers must match: a trailing character makes the count 3, so "8:12345" is
  // accepted and "8:12345x" is not.
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  // Only when descriptor 2 is the same file as the one JOURNAL_STREAM names, so an inherited
  // variable with stderr redirected elsewhere gives false.
  return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

}  // namespace platform
