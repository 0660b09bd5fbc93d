/*
 * Implements the non-blocking client socket and its cancel event over POSIX calls, turning each
 * errno into a Winsock number with WsaErrorFromErrno. A caller opens a socket, resolves addresses
 * into raw sockaddr bytes, starts Connect, then calls Wait for writing and reads ConnectResult.
 * Receive and Send return WSAEWOULDBLOCK instead of blocking, and Wait is the place to sleep until
 * the socket is ready. Wait polls the socket together with the CancelEvent's eventfd, so Signal
 * from another thread ends it at once and Reset takes the signal back.
 */
#include "platform/net/PollSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/net/AsyncSocket.h"
#include "platform/system/ProcessInfo.h"

namespace platform {

// A counter starting at 0 that Signal makes readable. When eventfd fails, m_fd stays negative,
// Signal and Reset do nothing, and Wait polls the socket alone.
CancelEvent::CancelEvent() {
  m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_fd < 0) m_error = WsaErrorFromErrno(errno);
}

CancelEvent::~CancelEvent() {
  if (m_fd >= 0) close(m_fd);
}

void CancelEvent::Signal() {
  const std::uint64_t one = 1;
  if (m_fd >= 0) (void)!write(m_fd, &one, sizeof one);
}

void CancelEvent::Reset() {
  std::uint64_t value = 0;
  // Reading an eventfd returns its whole counter and sets it to 0, so one Reset clears any number
  // of Signals; with nothing signalled the non-blocking read fails, and that is ignored.
  if (m_fd >= 0) (void)!read(m_fd, &value, sizeof value);
}

int PollSocket::Open(int family, int type, int protocol) {
  // An earlier socket is closed first, so Open may be called again on the same object.
  Close();
  m_fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  return m_fd < 0 ? WsaErrorFromErrno(errno) : 0;
}

void PollSocket::Close() {
  if (m_fd < 0) return;
  // The peer gets our end behind everything written. Bytes it sent that nobody read are dropped
  // first: closing over unread bytes would reset the connection, and the reset throws away what
  // the peer has not taken yet of what was written.
  shutdown(m_fd, SHUT_WR);
  char unread[4096];
  // Each pass takes up to 4096 bytes, so the total may pass kMaxDroppedOnClose by less than one
  // buffer; recv returning 0 (the peer's end) or -1 (nothing waiting) stops the loop.
  for (std::size_t dropped = 0; dropped < kMaxDroppedOnClose;) {
    const ssize_t n = recv(m_fd, unread, sizeof unread, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  close(m_fd);
  m_fd = -1;
}

int PollSocket::Resolve(const std::string& host, unsigned port, int family, int type, int protocol,
                        std::vector<std::string>& addresses, int& error) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (result != 0) {
    // Only EAI_SYSTEM leaves the cause in errno; every other resolver failure is reported as
    // WSAHOST_NOT_FOUND.
    error = result == EAI_SYSTEM ? WsaErrorFromErrno(errno) : WSAHOST_NOT_FOUND;
    return result;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    addresses.emplace_back(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
  freeaddrinfo(found);
  error = 0;
  return 0;
}

int PollSocket::Connect(const std::string& address) {
  if (m_fd < 0) return WSAENOTSOCK;
  if (connect(m_fd, reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size())) == 0)
    return 0;
  // A non-blocking connect normally answers EINPROGRESS, reported as WSAEWOULDBLOCK.
  return errno == EINPROGRESS ? WSAEWOULDBLOCK : WsaErrorFromErrno(errno);
}

int PollSocket::ConnectResult() const {
  int value = 0;
  socklen_t length = sizeof value;
  // SO_ERROR is the pending error of the connect; reading it also clears it.
  if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return WsaErrorFromErrno(errno);
  return value == 0 ? 0 : WsaErrorFromErrno(value);
}

long PollSocket::Receive(void* buffer, std::size_t size, int& error) {
  const ssize_t n = recv(m_fd, buffer, size, 0);
  error = n < 0 ? (errno == EAGAIN || errno == EWOULDBLOCK ? WSAEWOULDBLOCK : WsaErrorFromErrno(errno)) : 0;
  return static_cast<long>(n);
}

long PollSocket::Send(const void* data, std::size_t size, int& error) {
  // MSG_NOSIGNAL: writing to a connection the peer has closed fails with EPIPE instead of raising
  // SIGPIPE.
  const ssize_t n = send(m_fd, data, size, MSG_NOSIGNAL);
  error = n < 0 ? (errno == EAGAIN || errno == EWOULDBLOCK ? WSAEWOULDBLOCK : WsaErrorFromErrno(errno)) : 0;
  return static_cast<long>(n);
}

bool PollSocket::HasPendingData() const {
  int count = 0;
  // A closed socket or a failed ioctl counts as nothing waiting.
  return m_fd >= 0 && ioctl(m_fd, FIONREAD, &count) == 0 && count > 0;
}

PollSocket::WaitResult PollSocket::Wait(bool forWrite, DWORD timeoutMs, const CancelEvent& cancel, bool& hangUp,
                                        int& error) const {
  hangUp = false;
  error = 0;
  const std::uint64_t start = GetTickCount64();
  for (;;) {
    int wait = -1;
    if (timeoutMs != INFINITE) {
      const std::uint64_t spent = GetTickCount64() - start;
      // The rest of the time is worked out on every pass, so a retry after EINTR does not restart
      // the full wait: with 500 ms and 200 ms spent, the next poll waits 300 ms; once the time is
      // spent it polls with 0.
      wait = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
    }
    // POLLRDHUP reports the peer's end even while waiting only for writing.
    pollfd fds[2] = {{m_fd, static_cast<short>((forWrite ? POLLOUT : POLLIN) | POLLRDHUP), 0},
                     {cancel.Descriptor(), POLLIN, 0}};
    const int n = poll(fds, cancel.Descriptor() >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = WsaErrorFromErrno(errno);
      return WaitResult::Failed;
    }
    if (n == 0) return WaitResult::TimedOut;
    // Cancel is checked first, so a signal wins even when the socket is ready as well.
    if ((fds[1].revents & POLLIN) != 0) return WaitResult::Canceled;
    if ((fds[0].revents & POLLNVAL) != 0) {
      error = WSAENOTSOCK;
      return WaitResult::Failed;
    }
    // Poll reports hang-up and error whatever was asked for, so Ready can mean only that; the
    // caller tells it by `hangUp`.
    hangUp = (fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    return WaitResult::Ready;
  }
}

bool PollSocket::Endpoints(TcpEndpoints& ends) const {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  // Only a connected IPv4 socket answers; an IPv6 one or an unconnected one gives false.
  if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.sin_family != AF_INET)
    return false;
  char text[INET_ADDRSTRLEN] = {};
  // The same buffer serves both addresses: inet_ntop's text is copied into the string before the
  // buffer is reused.
  ends.localAddress = inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  ends.localPort = ntohs(local.sin_port);
  ends.peerAddress = inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  ends.peerPort = ntohs(peer.sin_port);
  return true;
}

}  // namespace platform
