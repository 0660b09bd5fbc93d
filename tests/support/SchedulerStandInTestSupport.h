// A stand-in in front of the private CUPS scheduler (PrivateCupsTestSupport.h), on a UNIX socket of
// its own: it passes every connection through to the scheduler until it is told to answer errors.
// From then on it answers every request itself, as a scheduler does while it restarts or is short
// of resources: HTTP 200 with an IPP error status (0x0500 unless told otherwise) for IPP requests,
// HTTP 500 for the rest. Or it answers slowly: it passes every connection through, but holds each
// of the scheduler's answers back for a while after the answer's head (its status line and header
// fields), as a scheduler that is busy sends them; all of them, or only the answers to one IPP
// operation. Or it takes what the clients send slowly, as a scheduler short of disk or time does:
// it passes every connection through at a given rate. A change of mode ends every connection open
// through it, so that no request of the clients' kept connections gets by the new mode.
//
//   qvtest::SchedulerStandIn standIn(cups->Socket(), "/tmp/qvsi-...sock");
//   ... point CUPS_SERVER at standIn.Socket() ...
//   standIn.AnswerErrors();   // the scheduler answers errors
//   standIn.PassThrough();    // and is well again
//   standIn.AnswerSlowly(std::chrono::milliseconds(500));  // each answer's rest 0.5 s behind its head
//   standIn.AnswerSlowly(std::chrono::seconds(8), SchedulerStandIn::kCreateJob);  // those to Create-Job
//   standIn.ReceiveSlowly(128 * 1024);  // each connection's requests at 128 KiB a second
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class SchedulerStandIn {
 public:
  static constexpr int kInternalError = 0x0500;
  static constexpr int kCreateJob = 0x0005;
  static constexpr size_t kPacedPiece = 4096;

  SchedulerStandIn(std::string schedulerSocket, std::string socketPath)
      : m_scheduler(std::move(schedulerSocket)), m_path(std::move(socketPath)) {
    ::unlink(m_path.c_str());
    sockaddr_un addr{};
    if (m_path.size() >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0) {
      ::close(m_listen);
      m_listen = -1;
      return;
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~SchedulerStandIn() {
    m_stop = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_threads) t.join();
    if (m_listen >= 0) ::close(m_listen);
    ::unlink(m_path.c_str());
  }
  SchedulerStandIn(const SchedulerStandIn&) = delete;
  SchedulerStandIn& operator=(const SchedulerStandIn&) = delete;

  bool Listening() const { return m_listen >= 0; }
  const std::string& Socket() const { return m_path; }

  // Every request from now on is answered with the IPP status `status`.
  void AnswerErrors(int status = kInternalError) { SetMode(status, 0); }
  // Every connection from now on goes through to the scheduler.
  void PassThrough() { SetMode(0, 0); }
  // Every connection from now on goes through to the scheduler, and the rest of each answer comes
  // `pause` after the answer's head (an interim "100 Continue" goes at once); with `operation`, only
  // the answers to requests of that IPP operation, the others at once.
  void AnswerSlowly(std::chrono::milliseconds pause, int operation = 0) {
    SetMode(0, static_cast<int>(pause.count()), operation);
  }
  // Every connection from now on goes through to the scheduler, and what its client sends at
  // `bytesPerSecond`.
  void ReceiveSlowly(int bytesPerSecond) { SetMode(0, 0, 0, bytesPerSecond); }
  // Answers held back so far.
  int SlowAnswers() const { return m_slowAnswers; }
  // Requests answered with an error so far.
  int ErrorAnswers() const { return m_errorAnswers; }

 private:
  struct Connection {
    int fd;
    unsigned generation;
    int status;  // 0: through to the scheduler
    int pauseMs;  // through to the scheduler: how long each answer waits behind its head
    int slowOperation;  // 0: every answer waits; else only those to this IPP operation
    int bytesPerSecond;  // through to the scheduler: how fast the client's bytes go on (0: at once)
  };

  // Follows the requests that a client sends through, and notes the IPP operation of each one
  // (-1 for a request that is no IPP request) in the order they come: the scheduler answers them
  // in that order.
  class RequestReader {
   public:
    void Take(const char* data, size_t size) {
      m_buffer.append(data, size);
      while (Step()) {
      }
    }
    // The operation of the request whose answer comes next; -1 when not known.
    int NextAnswered() {
      if (m_operations.empty()) return -1;
      const int operation = m_operations.front();
      m_operations.pop_front();
      return operation;
    }

   private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };

    // One step on what has come; false when more must come first.
    bool Step() {
      size_t end;
      switch (m_state) {
        case State::Head: {
          if ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) return false;
          const std::string head = Lower(m_buffer.substr(0, end + 2));
          m_buffer.erase(0, end + 4);
          m_ipp.clear();
          m_noted = false;
          const size_t length = head.find("\r\ncontent-length:");
          m_left = length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10);
          const size_t encoding = head.find("\r\ntransfer-encoding:");
          if (encoding != std::string::npos && head.find("chunked", encoding) < head.find("\r\n", encoding + 2)) {
            m_state = State::ChunkSize;
          } else if (m_left > 0) {
            m_state = State::Body;
          } else {
            Ended();
          }
          return true;
        }
        case State::Body:
        case State::ChunkData: {
          if (m_buffer.empty()) return false;
          const size_t n = std::min(m_left, m_buffer.size());
          if (!m_noted) {
            m_ipp.append(m_buffer, 0, std::min(n, 4 - m_ipp.size()));
            if (m_ipp.size() == 4) Note((static_cast<unsigned char>(m_ipp[2]) << 8) | static_cast<unsigned char>(m_ipp[3]));
          }
          m_buffer.erase(0, n);
          m_left -= n;
          if (m_left == 0) {
            if (m_state == State::Body) {
              Ended();
            } else {
              m_state = State::ChunkEnd;
              m_left = 2;
            }
          }
          return true;
        }
        case State::ChunkEnd: {
          if (m_buffer.empty()) return false;
          const size_t n = std::min(m_left, m_buffer.size());
          m_buffer.erase(0, n);
          m_left -= n;
          if (m_left == 0) m_state = State::ChunkSize;
          return true;
        }
        case State::ChunkSize: {
          if ((end = m_buffer.find("\r\n")) == std::string::npos) return false;
          m_left = std::strtoul(m_buffer.c_str(), nullptr, 16);
          m_buffer.erase(0, end + 2);
          m_state = m_left == 0 ? State::Trailer : State::ChunkData;
          return true;
        }
        case State::Trailer: {
          if ((end = m_buffer.find("\r\n")) == std::string::npos) return false;
          m_buffer.erase(0, end + 2);
          if (end == 0) Ended();
          return true;
        }
      }
      return false;
    }
    void Note(int operation) {
      m_operations.push_back(operation);
      m_noted = true;
    }
    void Ended() {
      if (!m_noted) Note(-1);
      m_state = State::Head;
    }

    std::string m_buffer;
    State m_state = State::Head;
    size_t m_left = 0;
    std::string m_ipp;  // the first bytes of the request's body
    bool m_noted = false;
    std::deque<int> m_operations;
  };

  void SetMode(int status, int pauseMs, int slowOperation = 0, int bytesPerSecond = 0) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_status == status && m_pauseMs == pauseMs && m_slowOperation == slowOperation &&
        m_bytesPerSecond == bytesPerSecond)
      return;
    m_status = status;
    m_pauseMs = pauseMs;
    m_slowOperation = slowOperation;
    m_bytesPerSecond = bytesPerSecond;
    ++m_generation;
    // Ended at once: the connection's thread notices and closes it.
    for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  }

  bool Current(unsigned generation) const { return !m_stop && m_generation == generation; }

  void AcceptLoop() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Connection c{fd, 0, 0, 0, 0, 0};
      {
        std::lock_guard<std::mutex> guard(m_lock);
        c.generation = m_generation;
        c.status = m_status;
        c.pauseMs = m_pauseMs;
        c.slowOperation = m_slowOperation;
        c.bytesPerSecond = m_bytesPerSecond;
        m_open.insert(fd);
      }
      m_threads.emplace_back([this, c] {
        if (c.status == 0) {
          Relay(c);
        } else {
          AnswerAll(c);
        }
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_open.erase(c.fd);
        }
        ::close(c.fd);
      });
    }
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Relay(const Connection& c) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_scheduler.c_str(), sizeof addr.sun_path - 1);
    const int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return;
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buffer[16384];
      RequestReader requests;
      while (Current(c.generation)) {
        pollfd p[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          // A slow scheduler takes a small piece of the request at a time, at its rate.
          const bool paced = i == 0 && c.bytesPerSecond > 0;
          const ssize_t n = ::recv(p[i].fd, buffer, paced ? kPacedPiece : sizeof buffer, 0);
          if (paced && n > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000LL / c.bytesPerSecond));
          if (n <= 0) {
            open = false;
          } else if (i == 1 && c.pauseMs > 0) {
            open = SendAnswers(c, std::string(buffer, static_cast<size_t>(n)), requests);
          } else {
            if (i == 0 && c.slowOperation != 0) requests.Take(buffer, static_cast<size_t>(n));
            open = SendAll(p[1 - i].fd, buffer, static_cast<size_t>(n));
          }
        }
        if (!open) break;
      }
    }
    ::close(up);
  }

  // Sends what the scheduler sent on to the client, holding back what follows the head of each
  // answer that starts in it (other than an interim answer) for the connection's pause. The
  // scheduler sends one answer at a time, each head in one piece: an answer starts where what it
  // sent starts, or right behind an interim answer.
  bool SendAnswers(const Connection& c, const std::string& data, RequestReader& requests) {
    size_t at = 0;
    while (at < data.size() && data.compare(at, 5, "HTTP/") == 0) {
      const size_t end = data.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const size_t rest = end + 4;
      if (!SendAll(c.fd, data.data() + at, rest - at)) return false;
      const size_t code = data.find(' ', at);
      const bool interim = code != std::string::npos && code + 1 < rest && data[code + 1] == '1';
      at = rest;
      if (interim) continue;
      if (c.slowOperation != 0 && requests.NextAnswered() != c.slowOperation) continue;
      ++m_slowAnswers;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.pauseMs);
      while (Current(c.generation) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
    return Current(c.generation) && SendAll(c.fd, data.data() + at, data.size() - at);
  }

  // Receives more of the request into `buffer`; false when the client closed, or the mode changed.
  bool Receive(const Connection& c, std::string& buffer) {
    char chunk[16384];
    while (Current(c.generation)) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // Takes the text up to the next CRLF (without it) out of `buffer`, receiving more as needed.
  bool TakeLine(const Connection& c, std::string& buffer, std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (buffer.size() > 65536 || !Receive(c, buffer)) return false;
    }
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return true;
  }

  bool TakeBytes(const Connection& c, std::string& buffer, size_t size, std::string& out) {
    while (buffer.size() < size) {
      if (!Receive(c, buffer)) return false;
    }
    out.append(buffer, 0, size);
    buffer.erase(0, size);
    return true;
  }

  static std::string Lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return text;
  }

  // The IPP answer to `request` with `status`: its version and request ID, the two attributes
  // every answer carries and a status message.
  static std::string IppAnswer(const std::string& request, int status) {
    std::string out = request.size() >= 2 ? request.substr(0, 2) : std::string("\x02\x00", 2);
    out += static_cast<char>((status >> 8) & 0xFF);
    out += static_cast<char>(status & 0xFF);
    out += request.size() >= 8 ? request.substr(4, 4) : std::string(4, '\0');
    out += '\x01';  // operation attributes
    const auto attribute = [&](char tag, const std::string& name, const std::string& value) {
      out += tag;
      out += static_cast<char>(name.size() >> 8);
      out += static_cast<char>(name.size() & 0xFF);
      out += name;
      out += static_cast<char>(value.size() >> 8);
      out += static_cast<char>(value.size() & 0xFF);
      out += value;
    };
    attribute('\x47', "attributes-charset", "utf-8");
    attribute('\x48', "attributes-natural-language", "en");
    attribute('\x41', "status-message", "The scheduler is short of resources.");
    out += '\x03';  // end of attributes
    return out;
  }

  void AnswerAll(const Connection& c) {
    std::string buffer;
    for (;;) {
      std::string requestLine;
      if (!TakeLine(c, buffer, requestLine)) return;
      if (requestLine.empty()) continue;
      size_t length = 0;
      bool chunked = false;
      bool expectContinue = false;
      bool close = false;
      for (std::string line; TakeLine(c, buffer, line) && !line.empty();) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Lower(line.substr(0, colon));
        const size_t start = line.find_first_not_of(' ', colon + 1);
        const std::string value = start == std::string::npos ? std::string() : Lower(line.substr(start));
        if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
        if (name == "transfer-encoding") chunked = value.find("chunked") != std::string::npos;
        if (name == "expect") expectContinue = value.find("100-continue") != std::string::npos;
        if (name == "connection") close = value == "close";
      }
      if (expectContinue && !SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", 25)) return;
      std::string body;
      if (chunked) {
        for (std::string line; TakeLine(c, buffer, line);) {
          const size_t size = std::strtoul(line.c_str(), nullptr, 16);
          if (size == 0) {
            while (TakeLine(c, buffer, line) && !line.empty()) {
            }
            break;
          }
          std::string crlf;
          if (!TakeBytes(c, buffer, size, body) || !TakeBytes(c, buffer, 2, crlf)) return;
        }
      } else if (!TakeBytes(c, buffer, length, body)) {
        return;
      }
      std::string answer;
      if (requestLine.rfind("POST ", 0) == 0) {
        const std::string ipp = IppAnswer(body, c.status);
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(ipp.size()) +
                 "\r\n\r\n" + ipp;
      } else {
        answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      }
      ++m_errorAnswers;
      if (!SendAll(c.fd, answer.data(), answer.size()) || close) return;
    }
  }

  const std::string m_scheduler;
  const std::string m_path;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;  // the mode and the open connections
  std::atomic<unsigned> m_generation{0};
  std::atomic<int> m_status{0};
  std::atomic<int> m_pauseMs{0};
  std::atomic<int> m_slowOperation{0};
  std::atomic<int> m_bytesPerSecond{0};
  std::atomic<int> m_slowAnswers{0};
  std::set<int> m_open;
  std::atomic<int> m_errorAnswers{0};
  std::vector<std::thread> m_threads;  // the acceptor's own until it ends
  std::thread m_acceptor;
};

}  // namespace qvtest
