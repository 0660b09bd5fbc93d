// Pumps the calling thread's message loop in tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/net/AsyncSocket.h"
#include "platform/loop/MessageLoop.h"

namespace looptest {

// Pumps until `done` holds or `maxMs` have passed; false on time-out.
template <typename F>
bool PumpUntil(F done, int maxMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A loopback port that nothing listens on right now.
inline unsigned FreeLoopbackPort() {
  platform::AsyncSocket probe;
  probe.Create(0, "127.0.0.1");
  std::string address;
  UINT port = 0;
  probe.GetSockName(address, port);
  return port;
}

}  // namespace looptest
