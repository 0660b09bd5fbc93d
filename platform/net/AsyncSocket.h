// Event-driven IPv4 stream sockets on the calling thread's message loop. Notifications (OnAccept,
// OnReceive, OnSend, OnConnect, OnClose) run on the loop's thread, in order with its messages. A
// peer's orderly close is a close notification. Errors are the Winsock numbers of WinTypes.h,
// read with WSAGetLastError after a call failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "platform/text/WinTypes.h"

namespace platform {

class HostLookup;
class MessageLoop;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// A listen backlog that asks for the longest queue the system allows (the kernel caps it at its
// own limit, net.core.somaxconn).
constexpr int kMaxListenBacklog = 0x7fffffff;

int WSAGetLastError();
// The system's error number (errno) behind the calling thread's last WSAGetLastError; 0 when that
// came from no system call (a host name that does not resolve).
int LastSocketErrno();
// The Winsock number for an errno value.
int WsaErrorFromErrno(int error);
// The errno value a Winsock number stands for; 0 when no system error stands behind it (a host
// name that does not resolve).
int ErrnoFromWsaError(int error);
// A socket error as the administrator reads it: the system's error number and its meaning, as
// "111 (Connection refused)" (the thread's last system error when it stands behind `error`); a
// number no system error stands behind keeps its own ("11001 (the host name does not resolve)").
std::string SocketErrorText(int error);

class AsyncSocket {
 public:
  AsyncSocket();
  virtual ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // A stream socket bound to `address` (dotted IPv4 text; empty: all local addresses) and `port`
  // (0: any), non-blocking and watched by the calling thread's loop.
  BOOL Create(UINT port = 0, const std::string& address = std::string());
  BOOL Listen(int backlog);
  // Takes one pending connection into `into`, which is watched by the calling thread's loop.
  // FALSE with WSAEWOULDBLOCK when none is pending, WSAEMFILE when no descriptor is left.
  BOOL Accept(AsyncSocket& into);
  // A paused listener gives no accept notification until it is resumed; connections wait in the
  // kernel's backlog meanwhile.
  void PauseAccepting(BOOL pause);
  BOOL IsAcceptPaused() const { return m_readPaused ? TRUE : FALSE; }
  // Starts a connection; FALSE with WSAEWOULDBLOCK while it is in progress (OnConnect follows).
  // A host name is resolved to its first IPv4 address: off the loop's thread for a socket on the
  // loop (at most kLookupTimeoutMs; a failed lookup is OnConnect with WSAHOST_NOT_FOUND or
  // WSAETIMEDOUT), at once for a blocking one.
  BOOL Connect(const std::string& host, UINT port);
  static constexpr DWORD kLookupTimeoutMs = 20000;
  // Bytes read, 0 when the peer has closed, SOCKET_ERROR with the error in WSAGetLastError.
  int Receive(void* buffer, int length);
  // One read into several buffers, filled in order (at most kMaxSpans; empty ones are skipped):
  // the bytes read into all of them, otherwise as Receive.
  struct ByteSpan {
    void* data;
    std::size_t size;
  };
  static constexpr int kMaxSpans = 4;
  int ReceiveSpans(const ByteSpan* spans, int count);
  // Bytes taken (possibly fewer than `length`), or SOCKET_ERROR (WSAEWOULDBLOCK: nothing taken
  // now; OnSend follows when the socket can take more).
  int Send(const void* buffer, int length);
  // 0 receives, 1 sends, 2 both.
  BOOL ShutDown(int how = 1);
  // Closes the socket and drops every notification still queued for it.
  virtual void Close();
  // Closes this socket and takes `other`'s in its place (a socket of the same thread's loop);
  // `other` is left closed, and the notifications of the socket come to this object from now on.
  BOOL Adopt(AsyncSocket& other);
  // Bytes sent on the connection that the peer has not acknowledged yet (the kernel's send
  // queue); 0 when unknown.
  std::size_t GetUnacknowledgedBytes() const;
  // Makes the next Close end the connection with a reset: what the peer has not taken yet is
  // dropped at once, the kernel's copy included, instead of being sent on after the close.
  BOOL SetResetOnClose();
  // Reads and drops what has arrived and not been read, at most `maxBytes`, without waiting:
  // a socket closed with unread bytes ends with a reset that may cost the peer our last answer.
  // The number of bytes dropped.
  std::size_t DiscardPending(std::size_t maxBytes);
  BOOL GetPeerName(std::string& address, UINT& port) const;
  BOOL GetSockName(std::string& address, UINT& port) const;
  // Queues a notification (FD_READ, FD_WRITE, FD_ACCEPT, FD_CONNECT or FD_CLOSE) for this socket
  // as if it had happened, with `error`.
  void PostEvent(long event, int error);
  // Stops (TRUE) or resumes read notifications; the peer's sending then waits on the socket's
  // buffers.
  void PauseReading(bool pause);
  // Leaves the loop and makes every call wait, at most `timeoutMs` each.
  BOOL SetBlocking(DWORD timeoutMs);

  BOOL IsOpen() const { return m_fd >= 0 ? TRUE : FALSE; }
  int Handle() const { return m_fd; }

 protected:
  virtual void OnAccept(int error) {}
  virtual void OnReceive(int error) {}
  virtual void OnSend(int error) {}
  virtual void OnConnect(int error) {}
  virtual void OnClose(int error) {}

 private:
  enum class State { None, Bound, Listening, Resolving, Connecting, Connected };

  BOOL Attach(int fd, State state);
  void OnEvents(std::uint32_t events);
  void UpdateInterest();
  int PendingError() const;
  // The connect proper, to a resolved address.
  BOOL ConnectTo(const std::string& address, UINT port);

  int m_fd = -1;
  State m_state = State::None;
  MessageLoop* m_loop = nullptr;
  std::uint64_t m_watch = 0;
  bool m_blocking = false;
  DWORD m_timeoutMs = 0;
  bool m_wantWrite = false;
  // A read or accept notification is given once, and again only after Receive or Accept.
  bool m_readEnabled = true;
  // No read or accept notification at all (PauseReading, PauseAccepting).
  bool m_readPaused = false;
  bool m_closeNotified = false;
  std::deque<std::pair<long, int>> m_synthetic;
  std::shared_ptr<bool> m_alive;
  std::shared_ptr<HostLookup> m_lookup;
};

}  // namespace platform
