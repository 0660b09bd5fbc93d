// Pumps the calling thread's message loop in tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Reserves `port` for this program (see FreeLoopbackPort) when no other program holds it and it
// is free on every address.
inline bool ReserveFreePort(unsigned port) {
  static std::mutex lock;
  static std::vector<int> reservations;
  std::lock_guard<std::mutex> guard(lock);
  const std::string dir = (std::filesystem::temp_directory_path() / "qvtest-ports").string();
  ::mkdir(dir.c_str(), 01777);
  const int reservation = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (reservation < 0) return false;
  if (::flock(reservation, LOCK_EX | LOCK_NB) != 0) {
    ::close(reservation);
    return false;
  }
  // Free on every address, so neither a listener on one address nor one on all of them is in
  // the way.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) ::close(probe);
  if (!free) {
    ::close(reservation);
    return false;
  }
  reservations.push_back(reservation);
  return true;
}

// A port that nothing listens on right now and that no other test program running beside this
// one is handed: ports are taken below the kernel's range for the local ends of connections, so no
// connection takes one meanwhile, and each is reserved by a lock file that this program holds until
// it ends. Two programs given the same port would each start a service there, and one would talk
// to the other's.
inline unsigned FreeLoopbackPort() {
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  unsigned ephemeralLow = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(range);
  }
  if (ephemeralLow > 11024) {
    const unsigned first = ephemeralLow - 10000;
    for (int attempt = 0; attempt < 500; ++attempt) {
      const unsigned port = first + random() % 10000;
      if (ReserveFreePort(port)) return port;
    }
  }
  platform::AsyncSocket probe;
  probe.Create(0, "127.0.0.1");
  std::string address;
  UINT port = 0;
  probe.GetSockName(address, port);
  return port;
}

// A free port below 1024 that this machine lets only a program with the capability to bind such
// ports bind (bound here with the test's own rights, which must include it), reserved as
// FreeLoopbackPort reserves its ports; 0 when there is none.
inline unsigned FreePrivilegedLoopbackPort() {
  unsigned firstUnprivileged = 1024;
  if (FILE* start = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
    if (std::fscanf(start, "%u", &firstUnprivileged) != 1) firstUnprivileged = 1024;
    std::fclose(start);
  }
  for (unsigned port = std::min(firstUnprivileged, 1024u) - 1; port >= 900; --port) {
    if (ReserveFreePort(port)) return port;
  }
  return 0;
}

// A TCP listener on every address, holding `port` while it lives. fd is -1 when the port is taken
// already, which serves the same purpose. Holders of the same port in tests that run at once share
// it (SO_REUSEPORT), so that one ending does not free the port under the other; a program, which
// binds without that option, finds it taken while either lives.
struct PortHolder {
  explicit PortHolder(unsigned port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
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
