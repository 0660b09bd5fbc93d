/*
 * Wraps a non-blocking TCP client socket whose waits all go through WaitForEvent, which watches
 * the socket and the cancel event together. Connect tries each resolved address on a socket of its
 * own. Receive and Send loop over the non-blocking calls and wait whenever the socket answers
 * WSAEWOULDBLOCK. Each of these operations first clears m_canceled and m_timedOut, so those flags
 * describe the latest call only.
 */
#include "ica_plugin/network/Socket.h"

#include <vector>

#include "ica_plugin/log/Logger.h"

namespace Quorvane::Network {
namespace {
constexpr const char* kLogSource = "Socket";
constexpr DWORD kErrorHostUnreachable = 1232;
}  // namespace

CSocket::CSocket(int family, int type, int protocol) : m_family(family), m_type(type), m_protocol(protocol) {
  // The cancel event is built as a member before this body runs. If it failed, no socket is opened
  // and m_valid stays false, so Connect later refuses with ERROR_INVALID_PARAMETER.
  if (m_cancel.Error() != 0) {
    SetLastError(static_cast<UINT>(m_cancel.Error()));
    ICA_LOG(kLevelError) << "WSACreateEvent failed with error " << m_cancel.Error();
    return;
  }
  const int error = m_socket.Open(family, type, protocol);
  if (error != 0) {
    SetLastError(static_cast<UINT>(error));
    ICA_LOG(kLevelError) << "Creating socket failed with error " << error;
    return;
  }
  m_valid = true;
}

CSocket::~CSocket() { Close(); }

// Signals the event so that a wait in progress on another thread returns Canceled, and sets the
// flag so that loops checking it stop before their next step. On a closed socket nothing happens.
void CSocket::Cancel() {
  if (!m_socket.IsOpen()) return;
  ICA_LOG(kLevelTrace) << "Canceling socket operation";
  m_cancel.Signal();
  m_canceled = true;
}

void CSocket::Close() {
  if (!m_socket.IsOpen()) return;
  Cancel();
  m_socket.Close();
}

bool CSocket::WaitForEvent(Event event, DWORD timeoutMs) {
  if (m_canceled) return false;
  bool hangUp = false;
  int error = 0;
  switch (m_socket.Wait(event != Event::Read, timeoutMs, m_cancel, hangUp, error)) {
    case platform::PollSocket::WaitResult::Failed:
      SetLastError(static_cast<UINT>(error));
      ICA_LOG(kLevelError) << "WSAWaitForMultipleEvents failed with error " << error;
      return false;
    case platform::PollSocket::WaitResult::TimedOut:
      // Only the flag is set here; the last error stays as it was, and callers tell this case
      // apart through IsTimedOut.
      m_timedOut = true;
      return false;
    case platform::PollSocket::WaitResult::Canceled:
      m_canceled = true;
      m_cancel.Reset();
      ICA_LOG(kLevelTrace) << "Network operation was canceled";
      return false;
    case platform::PollSocket::WaitResult::Ready:
      break;
  }
  if (event == Event::Connect) {
    // Readiness alone does not mean the connect worked; the pending connect's own result decides.
    // A nonzero result makes Connect close this socket and go on to the next address.
    const int result = m_socket.ConnectResult();
    if (result == 0) return true;
    ICA_LOG(kLevelError) << "Event " << static_cast<int>(event) << " failed with error " << result;
    return false;
  }
  // A readable socket is read even when the peer has closed: what came first is not lost, and
  // the read then sees the close.
  if (event == Event::Write && hangUp) {
    ICA_LOG(kLevelError) << "Connection was closed";
    return false;
  }
  return true;
}

bool CSocket::Connect(const std::string& host, std::uint16_t port, DWORD timeoutMs) {
  if (!m_valid || host.empty() || port == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The event is cleared as well, so a Cancel left over from an earlier operation cannot abort
  // this one. A Cancel during the loop still stops it before the next address.
  m_canceled = m_timedOut = false;
  m_cancel.Reset();
  std::vector<std::string> addresses;
  int error = 0;
  const int result = platform::PollSocket::Resolve(host, port, m_family, m_type, m_protocol, addresses, error);
  if (result != 0) {
    SetLastError(static_cast<UINT>(error));
    ICA_LOG(kLevelError) << "Retrieving address information failed with error " << result << "/" << error;
    return false;
  }
  for (const std::string& address : addresses) {
    if (m_canceled) break;
    const int opened = m_socket.Open(m_family, m_type, m_protocol);
    if (opened != 0) {
      SetLastError(static_cast<UINT>(opened));
      ICA_LOG(kLevelError) << "Creating socket failed with error " << opened;
      continue;
    }
    const int r = m_socket.Connect(address);
    // WSAEWOULDBLOCK means the connect is under way. Each address gets its own full timeoutMs, so
    // two addresses at 3000 ms can take up to 6000 ms.
    if (r == 0 || (r == WSAEWOULDBLOCK && WaitForEvent(Event::Connect, timeoutMs))) {
      ICA_LOG(kLevelTrace) << "Successfully connected to " << host << " at " << port;
      return true;
    }
    if (r != WSAEWOULDBLOCK) {
      SetLastError(static_cast<UINT>(r));
      ICA_LOG(kLevelError) << "Connect failed with error " << r;
    }
    m_socket.Close();
  }
  SetLastError(kErrorHostUnreachable);
  ICA_LOG(kLevelError) << "Could not connect to " << host << " at " << port;
  return false;
}

bool CSocket::Receive(std::uint8_t* buffer, DWORD size, DWORD* bytes, bool readAll, DWORD timeoutMs) {
  if (!m_socket.IsOpen() || buffer == nullptr || size == 0 || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  m_canceled = m_timedOut = false;
  m_cancel.Reset();
  *bytes = 0;
  // *bytes is both the count so far and the write offset. With size 100 and readAll, chunks of 60
  // and 40 fill the buffer in two passes, and the call returns true with 100.
  while (!m_canceled) {
    int error = 0;
    const long n = m_socket.Receive(buffer + *bytes, size - *bytes, error);
    // Zero bytes means the peer closed. The last error is set to 0, which SocketError in the
    // client stream then reports as 1236.
    if (n == 0) {
      SetLastError(0);
      ICA_LOG(kLevelError) << "Connection was closed (error = 0)";
      return false;
    }
    if (n < 0 && error != WSAEWOULDBLOCK) {
      SetLastError(static_cast<UINT>(error));
      ICA_LOG(kLevelError) << "Receiving data failed with error " << error;
      return false;
    }
    if (n < 0) {
      if (!WaitForEvent(Event::Read, timeoutMs)) return false;
      continue;
    }
    *bytes += static_cast<DWORD>(n);
    if (!readAll || *bytes == size) return true;
  }
  ICA_LOG(kLevelError) << "Receiving data was canceled";
  return false;
}

bool CSocket::Send(const std::uint8_t* data, DWORD length, DWORD timeoutMs) {
  if (!m_socket.IsOpen() || data == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  m_canceled = m_timedOut = false;
  DWORD sent = 0;
  while (!m_canceled) {
    int error = 0;
    const long n = m_socket.Send(data + sent, length - sent, error);
    if (n >= 1) {
      sent += static_cast<DWORD>(n);
      if (sent == length) return true;
      continue;
    }
    if (error != WSAEWOULDBLOCK) {
      SetLastError(static_cast<UINT>(error));
      ICA_LOG(kLevelError) << "Sending data failed with error " << error;
      return false;
    }
    if (!WaitForEvent(Event::Write, timeoutMs)) return false;
  }
  ICA_LOG(kLevelError) << "Sending data was canceled";
  return false;
}

}  // namespace Quorvane::Network
