// Pumps the calling thread's message loop in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

// A TCP listener on every address, holding `port` while it lives. fd is -1 when the port is taken
// already, which serves the same purpose.
struct PortHolder {
  explicit PortHolder(unsigned port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) close(fd);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int fd = -1;
};

}  // namespace looptest
