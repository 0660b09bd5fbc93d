// Looking up a user account of the system by its name.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

struct UserAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// True when an account of that name exists (the name as given, realm part and all); otherwise
// `error` holds errno (0: there is simply no such account).
bool LookUpUser(const std::string& name, UserAccount& account, int& error);

}  // namespace platform
