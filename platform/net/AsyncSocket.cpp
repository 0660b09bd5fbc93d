/*
 * Wraps an IPv4 TCP socket in Winsock-style calls: failures return FALSE or SOCKET_ERROR and leave
 * a Winsock number and the system's error in per-thread slots. In non-blocking mode the descriptor
 * is watched on the attaching thread's MessageLoop. UpdateInterest derives the watched events from
 * the state, the write wish and the read enable and pause flags. OnEvents turns readiness into
 * OnAccept, OnConnect, OnReceive, OnSend and OnClose calls. Notifications the socket raises itself
 * wait in m_synthetic and arrive through a watch event marked kSynthetic. A shared m_alive flag
 * lets callbacks that outlive the object see that it is gone.
 */
#include "platform/net/AsyncSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/loop/MessageLoop.h"
#include "platform/net/HostLookup.h"

namespace platform {

namespace {

// These are kept per thread, so WSAGetLastError reads the calling thread's last failure.
// Successful calls leave both values as they were.
thread_local int t_lastError = 0;
thread_local int t_lastErrno = 0;

// Marks a watch event that carries this socket's own queued notifications.
constexpr std::uint32_t kSynthetic = 1u << 27;

bool ResolveIPv4(const std::string& host, in_addr& out) {
  // An empty host means any local address, for binding. A dotted quad is parsed without a lookup.
  // Anything else goes to getaddrinfo, which waits for the resolver on the calling thread, and
  // only its first IPv4 result is used.
  if (host.empty()) {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

// The Winsock number the callers work with, and the system's error behind it (0: none).
BOOL Fail(int error, int systemError) {
  // Returning FALSE lets callers end with return Fail(...). Callers that return counts use the
  // comma operator to give SOCKET_ERROR instead.
  t_lastError = error;
  t_lastErrno = systemError;
  return FALSE;
}

// errno is read when the call is made. Callers that run close or similar calls first save errno
// and pass it in.
BOOL FailErrno(int error = errno) { return Fail(WsaErrorFromErrno(error), error); }

BOOL AddressText(const sockaddr_in& sa, std::string& address, UINT& port) {
  char text[INET_ADDRSTRLEN] = {};
  // INET_ADDRSTRLEN fits any IPv4 text. The function always returns TRUE, so the getters can
  // return its result directly.
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  address = text;
  port = ntohs(sa.sin_port);
  return TRUE;
}

}  // namespace

int WSAGetLastError() { return t_lastError; }

int LastSocketErrno() { return t_lastErrno; }

namespace {

// The system's errors and the Winsock numbers the callers work with; where several errors share a
// number, the first of them is the one that number stands for.
constexpr struct {
  int system;
  int winsock;
} kSocketErrors[] = {
    {EINTR, WSAEINTR},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EBADF, WSAENOTSOCK},
    {EMSGSIZE, WSAEMSGSIZE},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

// A linear scan in which the first matching row wins. Zero stays 0, and an error without a row
// becomes WSAEINVAL; for example, EPIPE gives WSAECONNRESET.
int WsaErrorFromErrno(int error) {
  if (error == 0) return 0;
  for (const auto& entry : kSocketErrors)
    if (entry.system == error) return entry.winsock;
  return WSAEINVAL;
}

int ErrnoFromWsaError(int error) {
  // The reverse scan also takes the first row, so WSAECONNRESET gives ECONNRESET, never EPIPE. A
  // number without a row gives 0.
  for (const auto& entry : kSocketErrors)
    if (entry.winsock == error) return entry.system;
  return 0;
}

std::string SocketErrorText(int error) {
  if (error == WSAHOST_NOT_FOUND) return std::to_string(error) + " (the host name does not resolve)";
  // The thread's own error when it stands behind the number: it may be a sibling of the number's
  // first error (a broken pipe behind a reset).
  int system = LastSocketErrno();
  // Example: the thread's errno is EPIPE and the number is WSAECONNRESET. EPIPE maps back to that
  // number, so the text describes EPIPE; an unrelated errno falls back to ECONNRESET.
  if (system == 0 || WsaErrorFromErrno(system) != error) system = ErrnoFromWsaError(error);
  if (system == 0) return std::to_string(error) + " (unknown socket error)";
  return std::to_string(system) + " (" + std::strerror(system) + ")";
}

// Callbacks hold only weak references to this flag, so they can tell whether the socket still
// exists.
AsyncSocket::AsyncSocket() : m_alive(std::make_shared<bool>(true)) {}

AsyncSocket::~AsyncSocket() {
  *m_alive = false;
  AsyncSocket::Close();
}

BOOL AsyncSocket::Attach(int fd, State state) {
  // Per-connection flags are reset for the new descriptor. A blocking socket gets no watch and no
  // non-blocking flag.
  m_fd = fd;
  m_state = state;
  m_closeNotified = false;
  m_wantWrite = false;
  m_readEnabled = true;
  if (m_blocking) return TRUE;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  m_loop = &MessageLoop::ForCurrentThread();
  std::weak_ptr<bool> alive = m_alive;
  // The watch starts with interest 0, hang-ups and errors only. UpdateInterest then sets the
  // events the state calls for. On failure the descriptor is closed and the state returns to None.
  m_watch = m_loop->Watch(fd, 0, [this, alive](std::uint32_t events) {
    if (auto a = alive.lock(); a && *a) OnEvents(events);
  });
  if (!m_watch) {
    int error = errno;
    close(fd);
    m_fd = -1;
    m_state = State::None;
    return FailErrno(error);
  }
  UpdateInterest();
  return TRUE;
}

BOOL AsyncSocket::Create(UINT port, const std::string& address) {
  if (m_fd >= 0) return Fail(WSAEINVAL, EINVAL);
  in_addr addr{};
  // A name that does not resolve is no address this machine could lack: it is named as such.
  if (!ResolveIPv4(address, addr)) return Fail(WSAHOST_NOT_FOUND, 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno();
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int error = errno;
    close(fd);
    return FailErrno(error);
  }
  return Attach(fd, State::Bound);
}

BOOL AsyncSocket::Listen(int backlog) {
  if (m_fd < 0) return Fail(WSAENOTSOCK, ENOTSOCK);
  if (listen(m_fd, backlog) != 0) return FailErrno();
  m_state = State::Listening;
  UpdateInterest();
  return TRUE;
}

BOOL AsyncSocket::Accept(AsyncSocket& into) {
  if (m_fd < 0) return Fail(WSAENOTSOCK, ENOTSOCK);
  if (into.m_fd >= 0) return Fail(WSAEINVAL, EINVAL);
  int fd;
  do {
    // The call is retried on EINTR. errno is saved before UpdateInterest can change it.
    fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int error = errno;
  // OnEvents disables read interest each time it announces a connection, so one Accept call,
  // successful or not, lets exactly one further announcement come.
  if (!m_readEnabled) {
    m_readEnabled = true;  // further connections are announced again
    UpdateInterest();
  }
  if (fd < 0) return FailErrno(error);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return into.Attach(fd, State::Connected);
}

void AsyncSocket::PauseAccepting(BOOL pause) {
  if (m_readPaused == (pause != FALSE)) return;
  m_readPaused = pause != FALSE;
  // Resuming also re-enables reading, so an announcement that was never followed by Accept does
  // not keep the listener silent.
  if (!m_readPaused) m_readEnabled = true;
  UpdateInterest();
}

BOOL AsyncSocket::Connect(const std::string& host, UINT port) {
  const std::string numeric = HostLookup::NumericAddress(host);
  // Numeric addresses and blocking sockets connect at once. A host name on a non-blocking socket
  // is looked up on the loop: the state becomes Resolving, with no interest, and WSAEWOULDBLOCK is
  // returned at once.
  if (!numeric.empty() || m_blocking) return ConnectTo(numeric.empty() ? host : numeric, port);
  // Creating first sets m_loop, which HostLookup::Start needs. An earlier lookup still running is
  // cancelled.
  if (m_fd < 0 && !Create()) return FALSE;
  if (m_lookup) m_lookup->Cancel();
  m_state = State::Resolving;
  UpdateInterest();
  std::weak_ptr<bool> alive = m_alive;
  m_lookup = HostLookup::Start(*m_loop, host, kLookupTimeoutMs, [this, alive, port](int error, const std::string& address) {
    if (auto a = alive.lock(); !a || !*a) return;
    m_lookup.reset();
    // The outcome reaches the owner through OnConnect in every case. It comes from the posted
    // FD_CONNECT on an immediate connect, from the watch while the connect is in progress, or from
    // here on a lookup or connect failure, with the socket left Bound.
    if (error == 0 && ConnectTo(address, port)) return;
    if (error == 0) error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return;  // OnConnect follows
    m_state = State::Bound;
    OnConnect(error);
  });
  return Fail(WSAEWOULDBLOCK, EWOULDBLOCK);
}

BOOL AsyncSocket::ConnectTo(const std::string& host, UINT port) {
  in_addr addr{};
  if (!ResolveIPv4(host, addr)) return Fail(WSAHOST_NOT_FOUND, 0);
  if (m_fd < 0 && !Create()) return FALSE;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (m_blocking) {
    // Connect with the time-out: non-blocking for the attempt, then back to blocking.
    int flags = fcntl(m_fd, F_GETFL);
    fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd pfd{m_fd, POLLOUT, 0};
      int ready = poll(&pfd, 1, static_cast<int>(m_timeoutMs));
      error = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
      if (!error) {
        socklen_t len = sizeof error;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
      }
    }
    fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
    if (error) return FailErrno(error);
    m_state = State::Connected;
    return TRUE;
  }
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    m_state = State::Connected;
    UpdateInterest();
    // An immediate connect is announced like an asynchronous one, as a queued FD_CONNECT.
    PostEvent(FD_CONNECT, 0);
    return TRUE;
  }
  int error = errno;
  if (error == EINPROGRESS) {
    m_state = State::Connecting;
    UpdateInterest();
    return Fail(WSAEWOULDBLOCK, EWOULDBLOCK);
  }
  return FailErrno(error);
}

int AsyncSocket::Receive(void* buffer, int length) {
  // A negative length becomes an empty span. ReceiveSpans skips empty spans and uses at most
  // kMaxSpans of them.
  const ByteSpan span{buffer, length > 0 ? static_cast<std::size_t>(length) : 0};
  return ReceiveSpans(&span, 1);
}

int AsyncSocket::ReceiveSpans(const ByteSpan* spans, int count) {
  if (m_fd < 0) return Fail(WSAENOTSOCK, ENOTSOCK), SOCKET_ERROR;
  iovec vectors[kMaxSpans];
  msghdr message{};
  message.msg_iov = vectors;
  for (int i = 0; i < count && i < kMaxSpans; ++i) {
    if (spans[i].size == 0) continue;
    vectors[message.msg_iovlen++] = iovec{spans[i].data, spans[i].size};
  }
  ssize_t n;
  do {
    n = recvmsg(m_fd, &message, 0);
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : 0;
  // Any read, successful or failed, restores read interest, because OnEvents turns it off when it
  // announces OnReceive: one announcement per read call.
  if (!m_readEnabled) {
    m_readEnabled = true;
    UpdateInterest();
  }
  if (n < 0) {
    // On a blocking socket, EAGAIN follows the expiry of SO_RCVTIMEO, so it is reported as a
    // time-out.
    if (error == EAGAIN && m_blocking) error = ETIMEDOUT;
    FailErrno(error);
    return SOCKET_ERROR;
  }
  return static_cast<int>(std::min<ssize_t>(n, INT_MAX));
}

int AsyncSocket::Send(const void* buffer, int length) {
  if (m_fd < 0) return Fail(WSAENOTSOCK, ENOTSOCK), SOCKET_ERROR;
  ssize_t n;
  do {
    // With MSG_NOSIGNAL a closed peer gives EPIPE, reported as WSAECONNRESET, instead of raising
    // SIGPIPE.
    n = send(m_fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int error = (errno == EAGAIN && m_blocking) ? ETIMEDOUT : errno;
    if (error == EAGAIN && !m_wantWrite) {
      m_wantWrite = true;
      UpdateInterest();
    }
    FailErrno(error);
    return SOCKET_ERROR;
  }
  // Example: with length 1000 and 600 bytes sent, write interest is requested and 600 is returned;
  // OnSend follows when there is room again.
  if (n < length && !m_blocking && !m_wantWrite) {
    m_wantWrite = true;
    UpdateInterest();
  }
  return static_cast<int>(n);
}

BOOL AsyncSocket::ShutDown(int how) {
  if (m_fd < 0) return Fail(WSAENOTSOCK, ENOTSOCK);
  // 0 shuts reading, 1 shuts writing and any other value shuts both.
  int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  if (shutdown(m_fd, mode) != 0) return FailErrno();
  return TRUE;
}

std::size_t AsyncSocket::DiscardPending(std::size_t maxBytes) {
  std::size_t dropped = 0;
  char scratch[4096];
  while (m_fd >= 0 && dropped < maxBytes) {
    // Reads without waiting, at most 4096 bytes a time. Example: maxBytes 10000 reads 4096, 4096
    // and then 1808. The loop stops at the end of data, on an error or when nothing is queued.
    const ssize_t n = recv(m_fd, scratch, std::min(sizeof scratch, maxBytes - dropped), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  return dropped;
}

std::size_t AsyncSocket::GetUnacknowledgedBytes() const {
  int queued = 0;
  // The count is what the kernel still holds in the socket's send queue. It is 0 when there is no
  // socket or the query fails.
  if (m_fd < 0 || ioctl(m_fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

BOOL AsyncSocket::SetResetOnClose() {
  // Lingering on with a zero time makes close send a reset and discard unsent data.
  const linger immediate{1, 0};
  if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate) != 0) return FailErrno();
  return TRUE;
}

void AsyncSocket::Close() {
  // The watch is removed before the descriptor is closed, and queued notifications are dropped. A
  // null m_loop makes UpdateInterest and PostEvent do nothing until the next Attach. A second call
  // has no further effect.
  if (m_lookup) m_lookup->Cancel();
  m_lookup.reset();
  if (m_loop && m_watch) m_loop->Unwatch(m_watch);
  m_watch = 0;
  m_loop = nullptr;
  m_synthetic.clear();
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_state = State::None;
}

BOOL AsyncSocket::Adopt(AsyncSocket& other) {
  // Both sockets must share one blocking mode. This socket's own descriptor is closed, and the
  // taken one is attached to the calling thread's loop with its state kept.
  if (&other == this || other.m_fd < 0 || other.m_blocking != m_blocking) return Fail(WSAEINVAL, EINVAL);
  const int fd = other.m_fd;
  const State state = other.m_state;
  // The descriptor leaves `other` without being closed.
  if (other.m_loop && other.m_watch) other.m_loop->Unwatch(other.m_watch);
  other.m_watch = 0;
  other.m_loop = nullptr;
  other.m_synthetic.clear();
  other.m_fd = -1;
  other.m_state = State::None;
  Close();
  return Attach(fd, state);
}

BOOL AsyncSocket::GetPeerName(std::string& address, UINT& port) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailErrno();
  return AddressText(sa, address, port);
}

BOOL AsyncSocket::GetSockName(std::string& address, UINT& port) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return FailErrno();
  return AddressText(sa, address, port);
}

void AsyncSocket::PostEvent(long event, int error) {
  // Nothing is recorded without a watch, that is, when blocking or closed. The first kSynthetic
  // event OnEvents sees drains every recorded notification.
  if (!m_loop || !m_watch) return;
  m_synthetic.emplace_back(event, error);
  m_loop->PostWatchEvent(m_watch, kSynthetic);
}

BOOL AsyncSocket::SetBlocking(DWORD timeoutMs) {
  if (m_loop && m_watch) m_loop->Unwatch(m_watch);
  m_watch = 0;
  m_loop = nullptr;
  m_synthetic.clear();
  m_blocking = true;
  m_timeoutMs = timeoutMs;
  if (m_fd < 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailErrno();
    m_fd = fd;
    m_state = State::Bound;
  }
  int flags = fcntl(m_fd, F_GETFL);
  fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
  // Example: 2500 ms gives 2 s and 500000 µs. These socket options bound blocking reads and sends,
  // and the connect path polls for m_timeoutMs.
  timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
  setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return TRUE;
}

int AsyncSocket::PendingError() const {
  int error = 0;
  socklen_t len = sizeof error;
  // Reading SO_ERROR also clears it, so a second call gives 0.
  getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
  // The notification's handler reads the system's error with LastSocketErrno.
  if (error != 0) Fail(WsaErrorFromErrno(error), error);
  return WsaErrorFromErrno(error);
}

void AsyncSocket::PauseReading(bool pause) {
  // Unlike PauseAccepting, it leaves m_readEnabled as it is, so an announcement not yet read keeps
  // read interest off.
  m_readPaused = pause;
  UpdateInterest();
}

void AsyncSocket::UpdateInterest() {
  if (!m_loop || !m_watch) return;
  std::uint32_t interest = 0;
  // Listening asks for reads when enabled and not paused. Connecting asks for writes. Connected
  // asks for reads unless the close was announced or reading is disabled or paused, plus writes
  // while m_wantWrite is set. Every other state leaves hang-ups and errors only.
  switch (m_state) {
    case State::Listening: interest = m_readEnabled && !m_readPaused ? MessageLoop::kWatchRead : 0u; break;
    case State::Connecting: interest = MessageLoop::kWatchWrite; break;
    case State::Connected:
      if (!m_closeNotified && m_readEnabled && !m_readPaused) interest |= MessageLoop::kWatchRead;
      if (m_wantWrite) interest |= MessageLoop::kWatchWrite;
      break;
    default: break;
  }
  m_loop->SetInterest(m_watch, interest);
}

void AsyncSocket::OnEvents(std::uint32_t events) {
  std::weak_ptr<bool> alive = m_alive;
  // A handler may close or destroy the socket, so this is checked after each handler before
  // anything else is touched.
  auto gone = [&] { auto a = alive.lock(); return !a || !*a || m_fd < 0; };
  if (events & kSynthetic) {
    while (!m_synthetic.empty()) {
      auto [event, error] = m_synthetic.front();
      m_synthetic.pop_front();
      switch (event) {
        case FD_READ: OnReceive(error); break;
        case FD_WRITE: OnSend(error); break;
        case FD_ACCEPT: OnAccept(error); break;
        case FD_CONNECT: OnConnect(error); break;
        case FD_CLOSE: m_closeNotified = true; OnClose(error); break;
        default: break;
      }
      if (gone()) return;
    }
  }
  events &= ~kSynthetic;
  if (!events) return;
  switch (m_state) {
    case State::Listening:
      // The listener stays silent until Accept is called.
      m_readEnabled = false;
      OnAccept((events & MessageLoop::kWatchError) ? PendingError() : 0);
      break;
    case State::Connecting: {
      int error = PendingError();
      // A hang-up or error without a stored error still means the attempt failed, so it is
      // reported as WSAECONNREFUSED.
      if (!error && (events & (MessageLoop::kWatchError | MessageLoop::kWatchHangUp))) error = WSAECONNREFUSED;
      // A failed attempt leaves the socket without interest: it can only be closed.
      m_state = error ? State::Bound : State::Connected;
      OnConnect(error);
      break;
    }
    case State::Connected: {
      if (events & MessageLoop::kWatchError) {
        int error = PendingError();
        // A stored error announces the close once and skips reads. Without one, the event is
        // handled as readable or writable.
        if (error && !m_closeNotified) {
          m_closeNotified = true;
          OnClose(error);
          break;
        }
      }
      if ((events & MessageLoop::kWatchWrite) && m_wantWrite) {
        // Clearing the wish means the next short or blocked Send must request write interest
        // again.
        m_wantWrite = false;
        OnSend(0);
        if (gone()) return;
      }
      if (!m_closeNotified && (events & (MessageLoop::kWatchRead | MessageLoop::kWatchHangUp))) {
        // Readable without a hang-up means bytes to read: the owner reads them (an event queued
        // before the owner read the socket on another occasion finds none, and its read says
        // so). With a hang-up only a read that gives the end says that the peer has closed:
        // bytes before the end are read first.
        char probe = 0;
        const bool ended = (events & (MessageLoop::kWatchHangUp | MessageLoop::kWatchError)) != 0;
        // Example: a hang-up with 5 bytes left peeks 1 byte and announces OnReceive; once they are
        // read, the peek gives 0 and OnClose(0) follows. Without a hang-up, no peek is made.
        const ssize_t peeked = ended ? recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) : 1;
        if (peeked > 0) {
          m_readEnabled = false;
          OnReceive(0);
        } else if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          m_closeNotified = true;  // readable without data: the peer has closed
          OnClose(peeked == 0 ? 0 : WsaErrorFromErrno(errno));
        }
      }
      break;
    }
    default: break;
  }
  // Applies the interest the handlers' state changes call for, such as reads disabled or writes
  // wanted.
  if (!gone()) UpdateInterest();
}

}  // namespace platform
