/*
 * Wraps the reentrant passwd lookups and two small system files. LookUpUser and CurrentUserName
 * follow one pattern: they start with the buffer size sysconf suggests (4096 when it gives none),
 * double the buffer on ERANGE, and turn the not-found codes into error 0.
 */
#include "platform/system/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

bool LookUpUser(const std::string& name, UserAccount& account, int& error) {
  error = 0;
  if (name.empty()) return false;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling stops at 1 MiB: from 4096 it runs up to 1048576, after which a further ERANGE
    // leaves found null and is reported as ERANGE.
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found == nullptr) {
      // "Not found" comes back as one of several codes, depending on the name service.
      error = result == ENOENT || result == ESRCH || result == EBADF || result == EPERM ? 0 : result;
      return false;
    }
    account.name = entry.pw_name;
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    // A null pw_dir gives an empty home.
    account.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    return true;
  }
}

bool CurrentUserName(std::string& name, int& error) {
  error = 0;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found == nullptr) {
      // Only ENOENT and ESRCH count as no account here; EBADF and EPERM are passed on as errors.
      error = result == ENOENT || result == ESRCH ? 0 : result;
      return false;
    }
    name = entry.pw_name;
    return true;
  }
}

bool CurrentSessionId(DWORD& id) {
  std::ifstream in("/proc/self/sessionid");
  unsigned long long value = 0;
  // 4294967295 is the kernel's "no session".
  if (!(in >> value) || value >= 0xFFFFFFFFull) return false;
  id = static_cast<DWORD>(value);
  return true;
}

uid_t FirstPersonUid() {
  std::ifstream in("/etc/login.defs");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned long value = 0;
    // The first line whose first word is exactly UID_MIN and whose next word is a positive number
    // wins, e.g. "UID_MIN 1000"; a commented "#UID_MIN" never matches.
    if (fields >> key && key == "UID_MIN" && fields >> value && value > 0) return static_cast<uid_t>(value);
  }
  return 1000;
}

}  // namespace platform
