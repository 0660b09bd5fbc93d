#include "platform/system/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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
    account.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    return true;
  }
}

}  // namespace platform
