// qvicahost: the ICA client as a host of one virtual driver. Loads the given plug-in
// (libQVClnICA.so), opens it as the ICA client would (the WD gives channel numbers by name and
// takes writes of at most --max-write bytes, header included), polls it, and bridges a local TCP
// port to the plug-in's print channel: a connection sends the open command [1], each block read
// from it is one data message [3 + block], its close sends [2]; what the plug-in writes to the
// server goes back on the connection. So a print server (qvserver) drives the plug-in as it
// drives the service program. One connection at a time; the next waits in the backlog. With
// --session-port a second port is bridged to the session channel unframed, each block read one
// message, as the server side's session questions come in session-in-session mode. SIGTERM or
// Ctrl-C closes the driver and ends the host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/loop/MessageLoop.h"
#include "platform/loop/Window.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/StopSignal.h"
#include "standins/ica/VirtualDriverHost.h"

namespace {

constexpr const char* kPrintChannel = "REROZAR";
constexpr const char* kSessionChannel = "DURODOZ";
// A data message carries the command byte and at most this much of the stream.
constexpr int kMaxBlock = 65534;

class Bridge;

class Connection : public platform::AsyncSocket {
 public:
  explicit Connection(Bridge& bridge) : m_bridge(bridge) {}
  void Queue(const std::string& bytes) {
    m_pending += bytes;
    Flush();
  }
  bool IsOver() const { return m_over; }

 protected:
  void OnReceive(int) override;
  void OnSend(int) override { Flush(); }
  void OnClose(int) override;

 private:
  void Flush() {
    while (!m_pending.empty()) {
      const int n = Send(m_pending.data(), static_cast<int>(m_pending.size()));
      if (n <= 0) return;
      m_pending.erase(0, static_cast<std::size_t>(n));
    }
  }

  Bridge& m_bridge;
  std::string m_pending;
  bool m_over = false;
};

// A local port bridged to one channel of the plug-in, one connection at a time. On the print
// channel each message carries a command byte (1 open, 2 close, 3 data); on the session channel
// each block read is one message as it stands.
class Bridge : public platform::AsyncSocket {
 public:
  Bridge(icastandin::VirtualDriverHost& driver, const char* channel, bool framed)
      : m_driver(driver), m_channel(channel), m_framed(framed) {}

  bool StartListening(unsigned port) {
    if (!Create(port, "127.0.0.1") || !Listen(16)) {
      std::fprintf(stderr, "qvicahost: cannot listen on 127.0.0.1:%u for %s (error %d)\n", port, m_channel,
                   platform::WSAGetLastError());
      return false;
    }
    std::string address;
    UINT bound = 0;
    GetSockName(address, bound);
    std::printf("qvicahost: listening on %s:%u%s%s\n", address.c_str(), bound, m_framed ? "" : " for ",
                m_framed ? "" : m_channel);
    std::fflush(stdout);
    return true;
  }

  void Deliver(const std::string& message) {
    if (!m_driver.Arrive(m_channel, message))
      std::fprintf(stderr, "qvicahost: the plug-in has not hooked the channel %s\n", m_channel);
  }
  void Data(const char* block, std::size_t size) {
    Deliver(m_framed ? '\x03' + std::string(block, size) : std::string(block, size));
  }
  void Ended() {
    if (m_framed) Deliver(std::string(1, '\x02'));
  }

  // Hands what the plug-in wrote on the channel to the connection.
  void TakeOutput() {
    const std::string out = m_driver.TakeOutput(m_channel);
    if (!out.empty() && m_connection) m_connection->Queue(out);
  }
  bool ConnectionIsOver() const { return m_connection && m_connection->IsOver(); }
  void EndConnection() {
    m_connection->Close();
    m_connection.reset();
    PauseAccepting(FALSE);
  }

 protected:
  void OnAccept(int) override {
    auto connection = std::make_unique<Connection>(*this);
    if (!Accept(*connection)) return;
    m_connection = std::move(connection);
    PauseAccepting(TRUE);
    if (m_framed) Deliver(std::string(1, '\x01'));
  }

 private:
  icastandin::VirtualDriverHost& m_driver;
  const char* m_channel;
  bool m_framed;
  std::unique_ptr<Connection> m_connection;
};

// Polls the plug-in on a timer and hands what it writes to the bridges.
class Host : public QvWindowObject {
 public:
  explicit Host(icastandin::VirtualDriverHost& driver) : m_driver(driver) {}

  bool Start(unsigned port, unsigned sessionPort) {
    m_bridges.push_back(std::make_unique<Bridge>(m_driver, kPrintChannel, true));
    if (sessionPort != 0) m_bridges.push_back(std::make_unique<Bridge>(m_driver, kSessionChannel, false));
    if (!m_bridges[0]->StartListening(port)) return false;
    if (sessionPort != 0 && !m_bridges[1]->StartListening(sessionPort)) return false;
    return SetTimer(1, 1) != 0;
  }
  void Close() {
    for (auto& bridge : m_bridges) bridge->Close();
  }

  LRESULT OnMessage(UINT message, WPARAM, LPARAM) override {
    if (message != WM_TIMER) return 0;
    PollDriver();
    for (auto& bridge : m_bridges) {
      if (!bridge->ConnectionIsOver()) continue;
      PollDriver();
      bridge->EndConnection();
    }
    return 0;
  }

 private:
  void PollDriver() {
    // Polls until the plug-in has nothing more to send this round.
    for (int round = 0; round < 64; ++round) {
      const int result = m_driver.Poll();
      for (auto& bridge : m_bridges) bridge->TakeOutput();
      if (result == VD_STATUS_NO_DATA) return;
      if (result != VD_STATUS_SUCCESS && result != VD_STATUS_NO_OUTPUT_ROOM) {
        std::fprintf(stderr, "qvicahost: DriverPoll answered %d\n", result);
        return;
      }
    }
  }

  icastandin::VirtualDriverHost& m_driver;
  std::vector<std::unique_ptr<Bridge>> m_bridges;
};

void Connection::OnReceive(int) {
  char buffer[kMaxBlock];
  for (;;) {
    const int n = Receive(buffer, kMaxBlock);
    if (n <= 0) return;
    m_bridge.Data(buffer, static_cast<std::size_t>(n));
  }
}

void Connection::OnClose(int) {
  if (m_over) return;
  OnReceive(0);
  m_bridge.Ended();
  m_over = true;
}

void Usage() {
  std::fprintf(stderr,
               "usage: qvicahost [--port N] [--session-port N] [--max-write N] [--channel NAME=NUMBER]... "
               "[--no-close] PLUGIN\n"
               "  loads PLUGIN (libQVClnICA.so) as the ICA client would and bridges each TCP\n"
               "  connection to 127.0.0.1:N (0: any free port, as printed) to its print channel;\n"
               "  --session-port bridges a second port to its session channel (session in session);\n"
               "  --no-close ends the process without closing or unloading the plug-in\n");
}

}  // namespace

int main(int argc, char** argv) {
  platform::StopSignal::Hold();
  unsigned port = 0, sessionPort = 0;
  bool closeDriver = true;
  std::string path;
  icastandin::VirtualDriverHost driver;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--session-port" && i + 1 < argc) {
      sessionPort = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--max-write" && i + 1 < argc) {
      driver.SetMaximumWriteSize(static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (arg == "--channel" && i + 1 < argc) {
      const std::string assignment = argv[++i];
      const std::size_t eq = assignment.find('=');
      if (eq == std::string::npos) {
        Usage();
        return 1;
      }
      driver.SetChannelNumber(assignment.substr(0, eq),
                              static_cast<std::uint16_t>(std::strtoul(assignment.c_str() + eq + 1, nullptr, 10)));
    } else if (arg == "--no-close") {
      closeDriver = false;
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
  std::error_code ec;
  path = std::filesystem::absolute(path, ec).string();
  std::string error;
  if (!driver.Load(path, error)) {
    std::fprintf(stderr, "qvicahost: cannot load %s: %s\n", path.c_str(), error.c_str());
    return 2;
  }
  const int opened = driver.Open();
  if (opened != VD_STATUS_SUCCESS) {
    std::fprintf(stderr, "qvicahost: DriverOpen answered %d\n", opened);
    return 3;
  }
  int code = 0;
  {
    platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
    Host host(driver);
    platform::StopSignal stop;
    stop.Watch(loop, [&loop](int) { loop.PostQuit(0); });
    if (host.Start(port, sessionPort)) {
      loop.Run();
    } else {
      code = 4;
    }
    host.Close();
  }
  // A client that ends without DriverClose leaves the plug-in to the process's end.
  if (!closeDriver) std::exit(code);
  driver.Close();
  driver.Unload();
  return code;
}
