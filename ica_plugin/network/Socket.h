// CSocket: the plug-in's TCP client socket. Non-blocking; every wait also watches a cancel event
// (Cancel may come from another thread) and has a time-out (INFINITE: none). Failures leave
// their Winsock number as the last error, except a time-out, a cancel and a closed connection
// seen while waiting, which leave it unchanged: IsTimedOut and IsCanceled tell them apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ica_plugin/system/Synchronization.h"
#include "platform/net/PollSocket.h"

namespace Quorvane::Network {

class CSocket : public System::Types::CErrorHandler {
 public:
  CSocket(int family, int type, int protocol);
  ~CSocket() override;
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  // Connects to `host` at `port`, each resolved address in turn; a socket of its own for each
  // try, so that a try that timed out leaves nothing behind. False with 1232 when none answered.
  virtual bool Connect(const std::string& host, std::uint16_t port, DWORD timeoutMs);
  // Reads into `buffer`: the first chunk only, or until it is full with `readAll`. What came
  // with the peer's close is read before the close is reported.
  virtual bool Receive(std::uint8_t* buffer, DWORD size, DWORD* bytes, bool readAll, DWORD timeoutMs);
  virtual bool Send(const std::uint8_t* data, DWORD length, DWORD timeoutMs);
  virtual bool HasPendingData() const { return m_socket.HasPendingData(); }
  virtual void Close();
  virtual void Cancel();
  bool IsCanceled() const { return m_canceled; }
  bool IsTimedOut() const { return m_timedOut; }
  bool IsValid() const { return m_valid; }
  // The two ends of the connection (to find who listens at the other end).
  bool Endpoints(platform::TcpEndpoints& ends) const { return m_socket.Endpoints(ends); }

 private:
  enum class Event { Connect = 0x10, Read = 0x01, Write = 0x02 };
  bool WaitForEvent(Event event, DWORD timeoutMs);

  platform::PollSocket m_socket;
  platform::CancelEvent m_cancel;
  // Written by Cancel on whichever thread calls it, read by the waits.
  std::atomic<bool> m_canceled{false};
  bool m_timedOut = false;
  bool m_valid = false;
  int m_family;
  int m_type;
  int m_protocol;
};

}  // namespace Quorvane::Network
