// A non-blocking client socket whose waits poll the socket together with a cancel event (an
// eventfd), so that another thread can end any wait at once. Errors are Winsock numbers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/net/LocalPeer.h"
#include "platform/text/WinTypes.h"

namespace platform {

// Address family, socket type and protocol numbers of an IPv4 TCP socket.
constexpr int kSocketFamilyIPv4 = 2;
constexpr int kSocketTypeStream = 1;
constexpr int kSocketProtocolTcp = 6;

class CancelEvent {
 public:
  CancelEvent();
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // 0 when the event exists, else the Winsock number of why not.
  int Error() const { return m_error; }
  void Signal();
  void Reset();
  int Descriptor() const { return m_fd; }

 private:
  int m_fd = -1;
  int m_error = 0;
};

class PollSocket {
 public:
  PollSocket() = default;
  ~PollSocket() { Close(); }
  PollSocket(const PollSocket&) = delete;
  PollSocket& operator=(const PollSocket&) = delete;

  // A new non-blocking socket; 0 or the error.
  int Open(int family, int type, int protocol);
  bool IsOpen() const { return m_fd >= 0; }
  // Ends the connection in order and closes the socket: the peer gets everything written, then
  // the end; what the peer sent and was not read (up to kMaxDroppedOnClose bytes) is dropped.
  void Close();
  static constexpr std::size_t kMaxDroppedOnClose = 1 << 20;

  // The addresses of `host` at `port` for sockets of this kind, each as its raw bytes. 0, or the
  // resolver's result with the Winsock number in `error`.
  static int Resolve(const std::string& host, unsigned port, int family, int type, int protocol,
                     std::vector<std::string>& addresses, int& error);
  // 0 connected, WSAEWOULDBLOCK while in progress (wait for writing, then ConnectResult), else
  // the error.
  int Connect(const std::string& address);
  int ConnectResult() const;

  // Bytes read (> 0), 0 when the peer has closed, -1 with the error in `error`.
  long Receive(void* buffer, std::size_t size, int& error);
  long Send(const void* data, std::size_t size, int& error);
  // Whether bytes are waiting to be read.
  bool HasPendingData() const;

  enum class WaitResult { Ready, Canceled, TimedOut, Failed };
  // Waits up to `timeoutMs` (INFINITE: no limit) until the socket can be read (`forWrite` false)
  // or written, or `cancel` is signalled. On Ready, `hangUp` tells that the peer has closed or
  // the connection failed.
  WaitResult Wait(bool forWrite, DWORD timeoutMs, const CancelEvent& cancel, bool& hangUp, int& error) const;

  // The connection's two ends (for finding the local peer's owner).
  bool Endpoints(TcpEndpoints& ends) const;

 private:
  int m_fd = -1;
};

}  // namespace platform
