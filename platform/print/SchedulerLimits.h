// What the local CUPS scheduler allows its clients, read from its configuration file where the
// client may read it.
#pragma once

#include <string>

namespace platform {

// "MaxClients" of the cupsd.conf at `path`: the most client connections the scheduler serves at
// once (CUPS's default, 100, when the file does not set it). 0 when the file cannot be read.
int ReadSchedulerMaxClients(const std::string& path);

// The configuration file of the scheduler this process talks to, when it is the machine's own
// (a local socket or localhost): $CUPS_SERVERROOT/cupsd.conf, else /etc/cups/cupsd.conf. Empty
// for a scheduler on another machine.
std::string LocalSchedulerConfigPath();

}  // namespace platform
