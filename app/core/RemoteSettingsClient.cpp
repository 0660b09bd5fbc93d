/*
 * Runs the tool's end of one exchange over a socket whose waits time out. Open connects, reads one
 * kind byte, sends a 36-byte header and reads one acknowledgement byte. Send and Receive loop
 * until every byte has passed. ReceiveUntil gathers chunks until the caller's check calls them
 * whole. Every failure is logged with address and port and returned as false.
 */
#include "app/core/RemoteSettingsClient.h"

#include "foundation/log/DebugLog.h"

namespace {

constexpr const char* kModule = "QuorWnd";

// Twenty zero bytes, then four 32-bit little-endian values (2, command, 0, parameter), 36 bytes in
// all; command 241 gives the bytes F1 00 00 00.
std::string CommandHeader(DWORD command, DWORD parameter) {
  std::string header(20, '\0');
  for (DWORD value : {DWORD{2}, command, DWORD{0}, parameter}) {
    for (int i = 0; i < 4; ++i) header += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return header;
}

}  // namespace

CRemoteSettingsClient::CRemoteSettingsClient(std::string address, UINT port, DWORD timeoutMs)
    : m_address(std::move(address)), m_port(port), m_timeoutMs(timeoutMs) {}

bool CRemoteSettingsClient::Open(DWORD command, DWORD parameter) {
  // The timeout is set before the connect so that the connect and every later receive give up
  // after m_timeoutMs.
  if (!m_socket.SetBlocking(m_timeoutMs) || !m_socket.Connect(m_address, m_port)) {
    LogMessage(LOG_ERROR, kModule, "Cannot connect to the client at %s:%u: error %s", m_address.c_str(), m_port,
               platform::SocketErrorText(platform::WSAGetLastError()).c_str());
    return false;
  }
  std::string byte;
  // Receive sized `byte` to one character, so byte[0] exists whenever it returns true.
  if (!Receive(1, byte)) return false;
  m_kind = static_cast<BYTE>(byte[0]);
  if (!Send(CommandHeader(command, parameter)) || !Receive(1, byte)) return false;
  m_ack = static_cast<BYTE>(byte[0]);
  return true;
}

bool CRemoteSettingsClient::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the rest, so the loop goes on from `done`; a result of 0 or
    // less ends it as a failure.
    const int n = m_socket.Send(bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) {
      LogMessage(LOG_ERROR, kModule, "Sending to the client at %s:%u failed: error %s", m_address.c_str(), m_port,
                 platform::SocketErrorText(platform::WSAGetLastError()).c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool CRemoteSettingsClient::Receive(std::size_t count, std::string& out) {
  out.assign(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const int n = m_socket.Receive(out.data() + done, static_cast<int>(count - done));
    if (n <= 0) {
      // A result of 0 is logged as the peer closing; any negative result is logged as a timeout.
      LogMessage(LOG_ERROR, kModule, "The client at %s:%u %s", m_address.c_str(), m_port,
                 n == 0 ? "closed the connection" : "did not answer in time");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool CRemoteSettingsClient::ReceiveUntil(const std::function<bool(std::string_view bytes, bool& whole)>& complete) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const int n = m_socket.Receive(buffer, sizeof buffer);
    if (n <= 0) {
      LogMessage(LOG_ERROR, kModule, "The client at %s:%u %s after %lu bytes", m_address.c_str(), m_port,
                 n == 0 ? "closed the connection" : "did not answer in time", static_cast<unsigned long>(bytes.size()));
      return false;
    }
    // The check always sees every byte received so far, not only the newest chunk of at most 64
    // KiB.
    bytes.append(buffer, static_cast<std::size_t>(n));
    bool whole = false;
    if (!complete(bytes, whole)) return false;
    if (whole) return true;
  }
}
