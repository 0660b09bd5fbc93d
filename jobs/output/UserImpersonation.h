// CUserImpersonation: a job handed to the spooler or the renderer in its user's name. The account
// named in the job header is looked up and what is done is logged: the job's user name becomes the
// requesting user of the job at the print system, whatever the lookup found; the process never
// logs on as that user nor changes its identity, so there is nothing to revert afterwards.
#pragma once

#include <string>

#include "platform/system/UserAccount.h"
#include "platform/text/WinTypes.h"

class CUserImpersonation {
 public:
  // TRUE when `userName` (as given, "user@realm" unchanged) is an account of this system.
  BOOL Impersonate(const std::string& userName);
  // The account of `userName`; false when there is none.
  static bool S4ULogon(const std::string& userName, platform::UserAccount& account);
};
