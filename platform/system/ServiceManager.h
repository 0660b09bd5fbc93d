// What the service tells systemd about itself, and the signals a service leaves alone. Outside
// systemd (no NOTIFY_SOCKET) the notifications do nothing.
#pragma once

#include <string>

namespace platform {

// The listeners are up: systemd may start what waits for the service. `status` is the line
// `systemctl status` shows for it (what it listens on, how many printers it has).
void NotifyServiceReady(const std::string& status);
// The service has begun to shut down.
void NotifyServiceStopping();
// A hang-up (the terminal closed, or "systemctl kill -s HUP") does not end the process.
void IgnoreHangup();
// systemd manages this machine (it was booted with it, and it runs).
bool ServiceManagerRunning();
// Standard error is the journal's stream that systemd connected it to (JOURNAL_STREAM names its
// device and inode), so that a line may begin with its syslog priority ("<3>" for an error).
// False for a terminal, a file or a pipe, also when JOURNAL_STREAM was inherited from a service.
bool StderrIsJournal();

}  // namespace platform
