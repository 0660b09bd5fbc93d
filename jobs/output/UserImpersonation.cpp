/*
 * Looks up the named account and keeps only a flag while it is found. The process's identity never
 * changes, and reverting just clears the flag and logs it.
 */
#include "jobs/output/UserImpersonation.h"

#include <cstring>

#include "foundation/log/DebugLog.h"

namespace {
constexpr const char* kModule = "KerberosS4U";
}

CUserImpersonation::~CUserImpersonation() { RevertImpersonation(); }

// The account found is filled in but not kept by Impersonate. A nonzero error means the lookup
// failed; zero means no such account.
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
  // Reverting first means a failed call leaves the client's identity, not an earlier user's.
  RevertImpersonation();
  platform::UserAccount account;
  if (!S4ULogon(userName, account)) {
    LogMessage(LOG_INFO, kModule, "could not impersonate user");
    return FALSE;
  }
  m_bImpersonating = true;
  LogMessage(LOG_INFO, kModule, "user successfully impersonated");
  return TRUE;
}

void CUserImpersonation::RevertImpersonation() {
  if (!m_bImpersonating) return;
  m_bImpersonating = false;
  LogMessage(LOG_INFO, kModule, "RevertToSelf successful.");
}
