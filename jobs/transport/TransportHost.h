// What the TCP transport needs from the application core: the trashing lock around socket reads
// and the configuration values it reads. The core installs one host per process.
#pragma once

#include "platform/text/WinTypes.h"

class ITransportHost {
 public:
  virtual ~ITransportHost() = default;
  // Lock (FALSE) or unlock (TRUE) the periodic checks of every listener while a socket is read.
  virtual void SetTrashingLock(BOOL unlock) = 0;
  // The configured listening "Port".
  virtual DWORD GetListenPort() = 0;
  // "ConnKeepAlive" in seconds, 0 without configuration.
  virtual DWORD GetConnKeepAlive() = 0;
  // "ConnIdleTimeout": seconds a connection may stay silent before its first command header.
  virtual DWORD GetConnIdleTimeout() { return 60; }
};

// The installed host; nullptr: no trashing lock, port 4000, no keep-alive.
ITransportHost* GetTransportHost();
void SetTransportHost(ITransportHost* host);
