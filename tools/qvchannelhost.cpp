// qvchannelhost: a host of the in-process client library, as a remote-desktop client's channel
// plug-in would be. Loads the given libQVClnt.so, starts it and listens on a local TCP port; every
// connection made to that port is one channel connection of the library: what arrives is handed
// over block by block (SendDLLEx), the replies are read (ReceiveDLLEx) whenever the library
// signals that it has queued some (GetReplyEventDLL) and written back, and the peer's close
// closes the channel connection (CloseDLLEx). So a print server (qvserver) can talk
// to the library exactly as to the service program. --legacy uses the one-connection calls
// (OpenDLL, SendDLL, ReceiveDLL, CloseDLL) and serves one connection at a time; the next waits
// until it has ended. SIGTERM or Ctrl-C ends the host: it takes no connection any more, a
// connection whose peer waits for the library's answer to what it sent last (a job's last packet
// whose printout is still being handed to the print system) stays until the answer has gone out,
// at most kStopDeadline; then it stops the library (FinalizeDLL) and ends the connections.
// --no-finalize ends it without FinalizeDLL, as a host that forgets to stop the library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "channel_library/exports/QVClnt.h"
#include "platform/loop/Event.h"
#include "platform/loop/MessageLoop.h"
#include "platform/loop/Window.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/Library.h"
#include "platform/system/StopSignal.h"

namespace {

// How long the host's stop waits for the answers that peers wait for.
constexpr std::chrono::seconds kStopDeadline{10};

struct Exports {
  PFN_InitializeDLL InitializeDLL = nullptr;
  PFN_FinalizeDLL FinalizeDLL = nullptr;
  PFN_OpenDLLEx OpenDLLEx = nullptr;
  PFN_SendDLLEx SendDLLEx = nullptr;
  PFN_ReceiveDLLEx ReceiveDLLEx = nullptr;
  PFN_CloseDLLEx CloseDLLEx = nullptr;
  PFN_OpenDLL OpenDLL = nullptr;
  PFN_SendDLL SendDLL = nullptr;
  PFN_ReceiveDLL ReceiveDLL = nullptr;
  PFN_CloseDLL CloseDLL = nullptr;
  PFN_GetLastErrorDLL GetLastErrorDLL = nullptr;
  PFN_GetReplyEventDLL GetReplyEventDLL = nullptr;

  bool Bind(const platform::Library& library) {
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = library.Function<std::remove_reference_t<decltype(fn)>>(name);
      if (fn == nullptr) {
        std::fprintf(stderr, "qvchannelhost: the library does not export %s\n", name);
        ok = false;
      }
    };
    bind(InitializeDLL, "InitializeDLL");
    bind(FinalizeDLL, "FinalizeDLL");
    bind(OpenDLLEx, "OpenDLLEx");
    bind(SendDLLEx, "SendDLLEx");
    bind(ReceiveDLLEx, "ReceiveDLLEx");
    bind(CloseDLLEx, "CloseDLLEx");
    bind(OpenDLL, "OpenDLL");
    bind(SendDLL, "SendDLL");
    bind(ReceiveDLL, "ReceiveDLL");
    bind(CloseDLL, "CloseDLL");
    bind(GetLastErrorDLL, "GetLastErrorDLL");
    bind(GetReplyEventDLL, "GetReplyEventDLL");
    return ok;
  }
};

class Host;

// One TCP connection: one channel connection of the library.
class Session : public platform::AsyncSocket {
 public:
  Session(Host& host) : m_host(host) {}
  bool Start();
  // Moves the replies that are ready to the peer; false once the session is over.
  bool Pump();
  bool IsOver() const { return m_over; }
  // The peer has sent something that the library has not answered yet, or the answer has not
  // gone out to the peer yet.
  bool AwaitsAnswer() const { return !m_over && (m_awaitingAnswer || !m_pending.empty()); }
  void End();

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override { Flush(); }
  void OnClose(int error) override;

 private:
  void Flush();

  Host& m_host;
  std::uintptr_t m_id = 0;
  bool m_open = false;
  bool m_over = false;
  bool m_awaitingAnswer = false;
  std::string m_pending;
};

class Host : public platform::AsyncSocket, public QvWindowObject {
 public:
  Host(const Exports& exports, bool legacy) : m_dll(exports), m_legacy(legacy) {}
  ~Host() override {
    if (m_replyWatch != 0) Loop().Unwatch(m_replyWatch);
  }

  const Exports& Dll() const { return m_dll; }
  bool Legacy() const { return m_legacy; }

  // Listens on the port and waits for the library's signal that replies are queued.
  bool StartListening(unsigned port) {
    const int replies = m_dll.GetReplyEventDLL();
    if (replies < 0) {
      std::fprintf(stderr, "qvchannelhost: the library gives no event for its replies (error %u)\n",
                   m_dll.GetLastErrorDLL());
      return false;
    }
    m_replyWatch = Loop().Watch(replies, platform::MessageLoop::kWatchRead, [this, replies](std::uint32_t) {
      // Taken first: a reply queued while the connections are read signals again.
      platform::TakeEventSignal(replies);
      PumpAll();
    });
    if (m_replyWatch == 0) {
      std::fprintf(stderr, "qvchannelhost: cannot wait for the library's replies\n");
      return false;
    }
    if (!Create(port, "127.0.0.1") || !Listen(64)) {
      std::fprintf(stderr, "qvchannelhost: cannot listen on 127.0.0.1:%u (error %d)\n", port,
                   platform::WSAGetLastError());
      return false;
    }
    std::string address;
    UINT bound = 0;
    GetSockName(address, bound);
    std::printf("qvchannelhost: listening on %s:%u\n", address.c_str(), bound);
    std::fflush(stdout);
    return true;
  }

  // A session has ended: it goes once the handler that ended it has returned.
  void SessionEnded() {
    if (m_reapPosted) return;
    m_reapPosted = QvPostMessage(this, kReapMessage, 0, 0) != FALSE;
  }

  LRESULT OnMessage(UINT message, WPARAM, LPARAM) override {
    if (message != kReapMessage) return 0;
    m_reapPosted = false;
    Reap();
    return 0;
  }

  void EndAll() {
    for (auto& session : m_sessions) session->End();
    m_sessions.clear();
  }

  // The stop: no connection is taken any more; the connections whose peers wait for an answer
  // are served until it has gone out (at most until `deadline`). No connection is ended here:
  // the library is stopped first, so that a job cut off by the stop ends as one the client's stop
  // cut off, not as one whose server went away.
  void ServeUntilAnswered(platform::MessageLoop& loop, std::chrono::steady_clock::time_point deadline) {
    Close();
    const std::size_t waiting = Waiting();
    if (waiting == 0) return;
    std::printf("qvchannelhost: Stopping: %zu connections wait for the library's answer\n", waiting);
    std::fflush(stdout);
    if (!loop.RunUntil([this] { return Waiting() == 0; }, deadline)) {
      std::fprintf(stderr, "qvchannelhost: %zu connections end without their answer\n", Waiting());
    }
  }

 protected:
  void OnAccept(int) override {
    auto session = std::make_unique<Session>(*this);
    if (!Accept(*session)) return;
    if (!session->Start()) {
      session->Close();
      return;
    }
    m_sessions.push_back(std::move(session));
    // The legacy calls serve one connection: the next waits in the backlog until this one ends.
    if (m_legacy) PauseAccepting(TRUE);
  }

 private:
  static constexpr UINT kReapMessage = WM_USER + 1;

  // How many sessions' peers wait for the library's answer.
  std::size_t Waiting() const {
    std::size_t waiting = 0;
    for (const auto& session : m_sessions) waiting += session->AwaitsAnswer() ? 1 : 0;
    return waiting;
  }

  // Moves every session's queued replies to its peer.
  void PumpAll() {
    bool ended = false;
    for (auto& session : m_sessions) ended |= !session->Pump();
    if (ended) Reap();
  }
  // Removes the sessions that are over; the legacy calls then take the next connection.
  void Reap() {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if ((*it)->IsOver()) {
        (*it)->Close();
        it = m_sessions.erase(it);
      } else {
        ++it;
      }
    }
    if (m_legacy && m_sessions.empty() && IsAcceptPaused()) PauseAccepting(FALSE);
  }

  const Exports& m_dll;
  bool m_legacy;
  std::list<std::unique_ptr<Session>> m_sessions;
  std::uint64_t m_replyWatch = 0;
  bool m_reapPosted = false;
};

bool Session::Start() {
  const Exports& dll = m_host.Dll();
  const bool ok = m_host.Legacy() ? dll.OpenDLL() == 0 : dll.OpenDLLEx(&m_id) != 0;
  if (!ok) {
    std::fprintf(stderr, "qvchannelhost: the library opened no connection (error %u)\n", dll.GetLastErrorDLL());
    return false;
  }
  m_open = true;
  return true;
}

void Session::OnReceive(int) {
  const Exports& dll = m_host.Dll();
  char buffer[65536];
  for (;;) {
    const int n = Receive(buffer, sizeof buffer);
    if (n <= 0) return;
    const bool ok = m_host.Legacy() ? dll.SendDLL(n, buffer) == 0
                                    : dll.SendDLLEx(m_id, buffer, static_cast<unsigned>(n)) != 0;
    if (!ok) {
      std::fprintf(stderr, "qvchannelhost: the library took no data on connection %lu (error %u)\n",
                   static_cast<unsigned long>(m_id), dll.GetLastErrorDLL());
      End();
      return;
    }
    m_awaitingAnswer = true;
  }
}

bool Session::Pump() {
  if (m_over) return false;
  const Exports& dll = m_host.Dll();
  char buffer[65536];
  for (;;) {
    unsigned received = 0;
    const bool ok = m_host.Legacy() ? dll.ReceiveDLL(buffer, sizeof buffer, &received) == 0
                                    : dll.ReceiveDLLEx(m_id, buffer, sizeof buffer, &received) != 0;
    if (!ok) {
      // A connection whose open the library thread has not handled yet has nothing to read.
      const unsigned error = dll.GetLastErrorDLL();
      if (error == 87) break;
      std::fprintf(stderr, "qvchannelhost: reading connection %lu failed (error %u)\n",
                   static_cast<unsigned long>(m_id), error);
      End();
      return false;
    }
    if (received == 0) break;
    m_pending.append(buffer, received);
    m_awaitingAnswer = false;
  }
  Flush();
  return !m_over;
}

void Session::Flush() {
  while (!m_pending.empty()) {
    const int n = Send(m_pending.data(), static_cast<int>(m_pending.size()));
    if (n <= 0) return;  // OnSend comes when the socket takes more
    m_pending.erase(0, static_cast<std::size_t>(n));
  }
}

void Session::OnClose(int) {
  // What the library answered last still goes out before the channel connection ends.
  Pump();
  End();
}

void Session::End() {
  if (m_open) {
    const Exports& dll = m_host.Dll();
    if (m_host.Legacy()) dll.CloseDLL();
    else dll.CloseDLLEx(m_id);
    m_open = false;
  }
  if (!m_over) {
    m_over = true;
    m_host.SessionEnded();
  }
}

void Usage() {
  std::fprintf(stderr, "usage: qvchannelhost [--port N] [--legacy] [--no-finalize] LIBRARY\n"
                       "  loads LIBRARY (libQVClnt.so), starts it and serves each TCP connection to\n"
                       "  127.0.0.1:N (0: any free port, as printed) as one channel connection\n");
}

}  // namespace

int main(int argc, char** argv) {
  platform::StopSignal::Hold();
  unsigned port = 0;
  bool legacy = false;
  bool finalize = true;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--legacy") {
      legacy = true;
    } else if (arg == "--no-finalize") {
      finalize = false;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      Usage();
      return 1;
    }
  }
  if (path.empty()) {
    Usage();
    return 1;
  }
  // Only ever loaded by its absolute path.
  std::error_code ec;
  path = std::filesystem::absolute(path, ec).string();
  platform::Library library;
  if (!library.Open(path)) {
    std::fprintf(stderr, "qvchannelhost: cannot load %s: %s\n", path.c_str(), library.ErrorText().c_str());
    return 2;
  }
  Exports dll;
  if (!dll.Bind(library)) return 2;
  if (!dll.InitializeDLL(1)) {
    std::fprintf(stderr, "qvchannelhost: the library did not start (InitializeDLL failed)\n");
    dll.FinalizeDLL();
    return 3;
  }
  int code = 0;
  {
    platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
    Host host(dll, legacy);
    platform::StopSignal stop;
    stop.Watch(loop, [&loop](int) { loop.PostQuit(0); });
    if (host.StartListening(port)) {
      loop.Run();
    } else {
      code = 4;
    }
    host.ServeUntilAnswered(loop, std::chrono::steady_clock::now() + kStopDeadline);
    // The stop reaches the library before its connections end, as a stop of the service reaches
    // its connections: the jobs they were receiving end by the client's stop.
    if (finalize) dll.FinalizeDLL();
    host.EndAll();
    host.Close();
  }
  return code;
}
