// CRemoteSettingsClient: the settings tool's end of one exchange with a running client (commands
// 240, 241 and 242): connect, read the client's kind, send the command header, read the
// acknowledgement, then the command's own bytes. Every wait (connect, each receive) gives up
// after kTimeoutMs and counts as a failure; what failed is in the log with the address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/net/AsyncSocket.h"
#include "platform/text/WinTypes.h"

class CRemoteSettingsClient {
 public:
  static constexpr DWORD kTimeoutMs = 30000;
  // The peer kind of a client this tool cannot configure.
  static constexpr BYTE kJavaClient = 9;

  CRemoteSettingsClient(std::string address, UINT port, DWORD timeoutMs = kTimeoutMs);

  // Connects, reads the kind, sends the header of `command` and reads the acknowledgement. False
  // when any of it failed (the acknowledgement is then 0).
  bool Open(DWORD command, DWORD parameter = 0);
  BYTE GetPeerKind() const { return m_kind; }
  BYTE GetAck() const { return m_ack; }

  // Receives until `complete` says the bytes so far are whole (false: more must come). False when
  // the peer closed or stayed silent before, or `complete` refused the bytes (it logs why).
  bool ReceiveUntil(const std::function<bool(std::string_view bytes, bool& whole)>& complete);
  bool Send(std::string_view bytes);
  // Exactly `count` bytes.
  bool Receive(std::size_t count, std::string& out);
  // No more bytes from this side.
  void EndSending() { m_socket.ShutDown(1); }

 private:
  std::string m_address;
  UINT m_port;
  DWORD m_timeoutMs;
  platform::AsyncSocket m_socket;
  BYTE m_kind = 0;
  BYTE m_ack = 0;
};
