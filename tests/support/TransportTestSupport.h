// A transport host for tests: a fixed listening port, no keep-alive, trashing locks counted.
#pragma once

#include "jobs/transport/TransportHost.h"

namespace transporttest {

struct FixedPortHost : ITransportHost {
  DWORD port = 0;
  int locks = 0, unlocks = 0;
  void SetTrashingLock(BOOL unlock) override { ++(unlock ? unlocks : locks); }
  DWORD GetListenPort() override { return port; }
  DWORD GetConnKeepAlive() override { return 0; }
};

}  // namespace transporttest
