// CPrivilege: switches one capability of the calling thread on or off in its effective set.
// Names are capability names ("cap_net_admin"); only a capability of the permitted set can be
// switched on.
#pragma once

#include <string>

#include "foundation/log/ErrorHandler.h"

class CPrivilege : public CErrorHandler {
 public:
  // Capabilities belong to each thread: `processToken` only chooses the log line of a failure.
  explicit CPrivilege(bool processToken);

  bool Set(const std::string& name, bool enable);
  bool Enable(const std::string& name) { return Set(name, true); }
  bool Disable(const std::string& name) { return Set(name, false); }

 private:
  bool m_bOpen = false;
};
