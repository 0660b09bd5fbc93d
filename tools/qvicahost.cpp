// qvicahost: the ICA client as a host of one virtual driver. Loads the given plug-in
// (libQVClnICA.so), opens it as the ICA client would (the WD gives channel numbers by name and
// takes writes of at most --max-write bytes, header included), polls it, and bridges a local TCP
// port to the plug-in's print channel: a connection sends the open command [1], each block read
// from it is one data message [3 + block], its close sends [2]; what the plug-in writes to the
// server goes back on the connection. So a print server (qvserver) drives the plug-in as it
// drives the service program. One connection at a time; the next waits in the backlog. SIGTERM or
// Ctrl-C closes the driver and ends the host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/loop/MessageLoop.h"
#include "platform/loop/Window.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/StopSignal.h"
#include "standins/ica/VirtualDriverHost.h"

namespace {

constexpr const char* kPrintChannel = "REROZAR";
// A data message carries the command byte and at most this much of the stream.
constexpr int kMaxBlock = 65534;

class Host;

class Connection : public platform::AsyncSocket {
 public:
  explicit Connection(Host& host) : m_host(host) {}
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

  Host& m_host;
  std::string m_pending;
  bool m_over = false;
};

class Host : public platform::AsyncSocket, public QvWindowObject {
 public:
  explicit Host(icastandin::VirtualDriverHost& driver) : m_driver(driver) {}

  bool StartListening(unsigned port) {
    if (!Create(port, "127.0.0.1") || !Listen(16)) {
      std::fprintf(stderr, "qvicahost: cannot listen on 127.0.0.1:%u (error %d)\n", port,
                   platform::WSAGetLastError());
      return false;
    }
    std::string address;
    UINT bound = 0;
    GetSockName(address, bound);
    std::printf("qvicahost: listening on %s:%u\n", address.c_str(), bound);
    std::fflush(stdout);
    return SetTimer(1, 1) != 0;
  }

  void Deliver(const std::string& message) {
    if (!m_driver.Arrive(kPrintChannel, message))
      std::fprintf(stderr, "qvicahost: the plug-in has not hooked the channel %s\n", kPrintChannel);
  }

  LRESULT OnMessage(UINT message, WPARAM, LPARAM) override {
    if (message != WM_TIMER) return 0;
    PollDriver();
    if (m_connection && m_connection->IsOver()) {
      PollDriver();
      m_connection->Close();
      m_connection.reset();
      PauseAccepting(FALSE);
    }
    return 0;
  }

 protected:
  void OnAccept(int) override {
    auto connection = std::make_unique<Connection>(*this);
    if (!Accept(*connection)) return;
    m_connection = std::move(connection);
    PauseAccepting(TRUE);
    Deliver(std::string(1, '\x01'));
  }

 private:
  void PollDriver() {
    // Polls until the plug-in has nothing more to send this round.
    for (int round = 0; round < 64; ++round) {
      const int result = m_driver.Poll();
      const std::string out = m_driver.TakeOutput(kPrintChannel);
      if (!out.empty() && m_connection) m_connection->Queue(out);
      if (result == VD_STATUS_NO_DATA) return;
      if (result != VD_STATUS_SUCCESS && result != VD_STATUS_NO_OUTPUT_ROOM) {
        std::fprintf(stderr, "qvicahost: DriverPoll answered %d\n", result);
        return;
      }
    }
  }

  icastandin::VirtualDriverHost& m_driver;
  std::unique_ptr<Connection> m_connection;
};

void Connection::OnReceive(int) {
  char buffer[1 + kMaxBlock];
  for (;;) {
    const int n = Receive(buffer + 1, kMaxBlock);
    if (n <= 0) return;
    buffer[0] = '\x03';
    m_host.Deliver(std::string(buffer, static_cast<std::size_t>(n) + 1));
  }
}

void Connection::OnClose(int) {
  if (m_over) return;
  OnReceive(0);
  m_host.Deliver(std::string(1, '\x02'));
  m_over = true;
}

void Usage() {
  std::fprintf(stderr,
               "usage: qvicahost [--port N] [--max-write N] [--channel NAME=NUMBER]... PLUGIN\n"
               "  loads PLUGIN (libQVClnICA.so) as the ICA client would and bridges each TCP\n"
               "  connection to 127.0.0.1:N (0: any free port, as printed) to its print channel\n");
}

}  // namespace

int main(int argc, char** argv) {
  platform::StopSignal::Hold();
  unsigned port = 0;
  std::string path;
  icastandin::VirtualDriverHost driver;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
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
    if (host.StartListening(port)) {
      loop.Run();
    } else {
      code = 4;
    }
    host.Close();
  }
  driver.Close();
  driver.Unload();
  return code;
}
