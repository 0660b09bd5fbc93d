// Looking up a user account of the system by its name.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/text/WinTypes.h"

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

// The name of the account this process runs as (its effective user id); false with errno in
// `error` (0: the id has no account).
bool CurrentUserName(std::string& name, int& error);

// The audit session of this process (/proc/self/sessionid); false when the system has none.
bool CurrentSessionId(DWORD& id);

// The lowest user id of a person's account (UID_MIN of /etc/login.defs, else 1000): accounts
// below it belong to the system and its services.
uid_t FirstPersonUid();

}  // namespace platform
