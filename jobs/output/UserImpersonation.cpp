#include "jobs/output/UserImpersonation.h"

#include <cstring>

#include "foundation/log/DebugLog.h"

namespace {
constexpr const char* kModule = "KerberosS4U";
}

bool CUserImpersonation::S4ULogon(const std::string& userName, platform::UserAccount& account) {
  int error = 0;
  if (platform::LookUpUser(userName, account, error)) {
    LogMessage(LOG_INFO, kModule, "account '%s' found (uid %u)", userName.c_str(),
               static_cast<unsigned>(account.uid));
    return true;
  }
  if (error != 0) {
    LogMessage(LOG_ERROR, kModule, "looking up the account '%s' failed: %s", userName.c_str(),
               strerror(error));
  } else {
    LogMessage(LOG_INFO, kModule, "no account '%s' on this system", userName.c_str());
  }
  return false;
}

BOOL CUserImpersonation::Impersonate(const std::string& userName) {
  platform::UserAccount account;
  const bool found = S4ULogon(userName, account);
  LogMessage(LOG_INFO, kModule,
             "user '%s' becomes the requesting user of the job at the print system; the client keeps its own "
             "identity",
             userName.c_str());
  return found ? TRUE : FALSE;
}
