/*
 * Finds the configuration file of a scheduler on this machine and reads from it how many client
 * connections that scheduler serves at once.
 */
#include "platform/print/SchedulerLimits.h"

#include <cups/cups.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

constexpr int kCupsDefaultMaxClients = 100;

}  // namespace

int ReadSchedulerMaxClients(const std::string& path) {
  std::ifstream file(path);
  if (!file) return 0;
  int maxClients = kCupsDefaultMaxClients;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string directive;
    long value = 0;
    if (!(words >> directive) || directive != "MaxClients") continue;
    // A later MaxClients line overrides an earlier one. A value that is missing, not a number,
    // zero or less, or 1000000 and up is ignored and leaves the previous value in place.
    if (words >> value && value > 0 && value < 1000000) maxClients = static_cast<int>(value);
  }
  return maxClients;
}

std::string LocalSchedulerConfigPath() {
  const std::string server = cupsServer() ? cupsServer() : "";
  // A server starting with '/' is a local domain socket. Any host name other than the three
  // loopback forms counts as remote and gets no path.
  if (server.empty() || (server[0] != '/' && server != "localhost" && server != "127.0.0.1" && server != "::1"))
    return {};
  const char* root = std::getenv("CUPS_SERVERROOT");
  return std::string(root && *root ? root : "/etc/cups") + "/cupsd.conf";
}

}  // namespace platform
