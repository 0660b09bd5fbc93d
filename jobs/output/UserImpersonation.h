// CUserImpersonation: a job started at the print system, or opened at the renderer, in the name of
// the user that the job header names. The user's "logon" is the lookup of the account of that name
// on this system: while it is impersonated, a job the caller starts is the user's at the print
// system (its requesting user); otherwise, and once reverted, a job is the client's own (the
// account the client runs as). The process never logs on as the user nor changes its identity:
// what is impersonated is whose the jobs are that the caller starts meanwhile.
//
//   CUserImpersonation impersonation;
//   const BOOL asUser = impersonation.Impersonate(user);
//   ... start the job for `asUser ? user : ""` ...
//   impersonation.RevertImpersonation();   // the client's own identity again
#pragma once

#include <string>

#include "platform/system/UserAccount.h"
#include "platform/text/WinTypes.h"

class CUserImpersonation {
 public:
  CUserImpersonation() = default;
  // Ending the scope reverts what is still impersonated.
  ~CUserImpersonation();
  CUserImpersonation(const CUserImpersonation&) = delete;
  CUserImpersonation& operator=(const CUserImpersonation&) = delete;

  // TRUE when the jobs the caller now starts are those of `userName` (as given, "user@realm"
  // unchanged): its account exists. FALSE leaves the client's own identity; the caller goes on
  // under it.
  BOOL Impersonate(const std::string& userName);
  // Back to the client's own identity; logged when something was impersonated.
  void RevertImpersonation();

  // The account of `userName`; false when there is none.
  static bool S4ULogon(const std::string& userName, platform::UserAccount& account);

 private:
  bool m_bImpersonating = false;
};
