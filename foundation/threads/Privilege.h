// CPrivilege: switches one capability of the calling thread on or off in its effective set, and
// keeps the last error. Names are capability names ("cap_net_bind_service"); only a capability of
// the permitted set can be switched on. Capabilities belong to each thread: a thread started
// afterwards takes the set of the thread that starts it, so a switch made before any other thread
// runs holds for the whole process.
#pragma once

#include <string>

#include "foundation/log/ErrorHandler.h"

class CPrivilege : public CErrorHandler {
 public:
  // `processToken` chooses the log line of a failure to read the thread's sets.
  explicit CPrivilege(bool processToken);

  // A capability outside the permitted set is off already: switching it off succeeds.
  bool Set(const std::string& name, bool enable);
  bool Enable(const std::string& name) { return Set(name, true); }
  bool Disable(const std::string& name) { return Set(name, false); }

 private:
  bool m_bOpen = false;
};
