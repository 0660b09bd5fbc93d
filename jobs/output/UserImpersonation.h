// CUserImpersonation: the scope in which a job is handed to the spooler or the renderer under
// its user's name. The account named in the job header is looked up; the process itself never
// logs on as that user nor changes its identity: the spooler records the job's user name as the
// requesting user. The scope's end reverts in every case.
#pragma once

#include <string>

#include "platform/system/UserAccount.h"
#include "platform/text/WinTypes.h"

class CUserImpersonation {
 public:
  CUserImpersonation() = default;
  ~CUserImpersonation() { RevertImpersonation(); }
  CUserImpersonation(const CUserImpersonation&) = delete;
  CUserImpersonation& operator=(const CUserImpersonation&) = delete;

  // TRUE when `userName` (as given, "user@realm" unchanged) is an account of this system.
  BOOL Impersonate(const std::string& userName);
  // Back to the client's own account.
  void RevertImpersonation();
  // The account of `userName`; false when there is none.
  static bool S4ULogon(const std::string& userName, platform::UserAccount& account);
};
