#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "ica_plugin/streams/ClientStreamExe.h"
#include "support/IcaPluginTestSupport.h"
#include "support/LoopTestSupport.h"

namespace {

using Quorvane::VirtualChannel::CClientStreamExe;
using Quorvane::VirtualChannel::ConnectionHandle;

constexpr const char* kMachineKey = "SOFTWARE\\Quorvane\\Client";
constexpr const char* kUserKey = "Software\\AppDataLow\\SOFTWARE\\Quorvane\\Client";

// A loopback listener on a free port (the desktop program's or the service's).
struct Listener {
  explicit Listener(unsigned wanted = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port = wanted != 0 ? wanted : looptest::FreeLoopbackPort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0;
  }
  ~Listener() { close(fd); }
  int Accept() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  int fd = -1;
  unsigned port = 0;
  bool ok = false;
};

// The machine as the stream sees it, with a clock that moves only when the stream sleeps.
struct World {
  std::uint64_t now = 1000;
  unsigned port = 0;
  bool started = false;
  DWORD startError = 0;
  std::uint64_t windowAt = UINT64_MAX;    // the program's window shows from then on
  std::uint64_t listenAt = UINT64_MAX;    // and its listener from then on
  std::unique_ptr<Listener> listener;
  bool otherUser = false;
  int starts = 0;
};

class FakeEnvironment : public CClientStreamExe::CEnvironment {
 public:
  explicit FakeEnvironment(World& world) : m_world(world) {}
  std::uint64_t Ticks() override { return m_world.now; }
  void Sleep(DWORD ms) override {
    m_world.now += ms;
    if (m_world.started && m_world.now >= m_world.listenAt && !m_world.listener)
      m_world.listener = std::make_unique<Listener>(m_world.port);
  }
  bool ClientWindowExists() override { return m_world.started && m_world.now >= m_world.windowAt; }
  bool StartProgram(const std::string&, DWORD& error) override {
    ++m_world.starts;
    if (m_world.startError != 0) {
      error = m_world.startError;
      return false;
    }
    m_world.started = true;
    return true;
  }
  bool ListenerAllowed(const Quorvane::Network::CSocket& socket, long& owner) override {
    return !m_world.otherUser && CEnvironment::ListenerAllowed(socket, owner);
  }
  std::uint16_t Port() override { return static_cast<std::uint16_t>(m_world.port); }

 private:
  World& m_world;
};

class ClientStreamExeTest : public qvtest::IcaPluginTest {
 protected:
  std::unique_ptr<CClientStreamExe> Stream(World& world) {
    return std::make_unique<CClientStreamExe>(std::make_unique<FakeEnvironment>(world));
  }
};

// The desktop program's own rule for its port.
TEST_F(ClientStreamExeTest, PortTable) {
  struct Case {
    const char* name;
    std::function<void()> set;
    unsigned port;
  };
  auto dword = [](HKEY root, const char* key, const char* name, DWORD v) { SetDword(root, key, name, v); };
  const Case cases[] = {
      {"nothing", [] {}, 4000},
      {"machine only", [&] { dword(HKEY_LOCAL_MACHINE, kMachineKey, "Port", 5000); }, 5000},
      {"user before machine", [&] { dword(HKEY_CURRENT_USER, kUserKey, "Port", 6000); }, 6000},
      {"HKCU 0: machine first", [&] { dword(HKEY_LOCAL_MACHINE, kMachineKey, "HKCU", 0); }, 5000},
      {"HKCU 2: machine first", [&] { dword(HKEY_LOCAL_MACHINE, kMachineKey, "HKCU", 2); }, 5000},
      {"HKCU 1: user first", [&] { dword(HKEY_LOCAL_MACHINE, kMachineKey, "HKCU", 1); }, 6000},
      {"user port as text", [&] { SetString(HKEY_CURRENT_USER, kUserKey, "Port", "6100"); }, 6100},
      {"user port out of range", [&] { dword(HKEY_CURRENT_USER, kUserKey, "Port", 70000); }, 5000},
      {"user port as binary",
       [&] {
         HKEY key = nullptr;
         platform::RegCreateKeyEx(HKEY_CURRENT_USER, kUserKey, KEY_ALL_ACCESS, &key);
         const DWORD v = 6200;
         platform::RegSetValueEx(key, "Port", REG_BINARY, reinterpret_cast<const BYTE*>(&v), sizeof v);
         platform::RegCloseKey(key);
       },
       5000},
      {"HKCU 0, no machine port",
       [&] {
         dword(HKEY_CURRENT_USER, kUserKey, "Port", 6300);
         dword(HKEY_LOCAL_MACHINE, kMachineKey, "HKCU", 0);
         HKEY key = nullptr;
         platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMachineKey, KEY_ALL_ACCESS, &key);
         platform::RegDeleteValue(key, "Port");
         platform::RegCloseKey(key);
       },
       6300},
  };
  // The cases build on each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_EQ(CClientStreamExe::GetPort(), c.port);
  }
}

// A listener that is there is used at once; the program is never started.
TEST_F(ClientStreamExeTest, RunningListenerIsUsedWithoutAStart) {
  World world;
  world.listener = std::make_unique<Listener>();
  ASSERT_TRUE(world.listener->ok);
  world.port = world.listener->port;
  auto stream = Stream(world);
  ASSERT_EQ(stream->Init(dir.string()), 0u);
  EXPECT_EQ(world.starts, 0);
  const int trial = world.listener->Accept();
  ASSERT_GE(trial, 0);
  char byte = 0;
  EXPECT_EQ(recv(trial, &byte, 1, 0), 0) << "the trial connection is closed";
  close(trial);

  ConnectionHandle handle = 0;
  ASSERT_EQ(stream->Open(&handle), 0u);
  const int peer = world.listener->Accept();
  ASSERT_GE(peer, 0);
  std::uint8_t buffer[16];
  DWORD read = 99;
  EXPECT_EQ(stream->Read(handle, buffer, sizeof buffer, &read, 100), 232u) << "nothing pending";
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(stream->Write(handle, data, 3, 0), 0u);
  char got[3];
  ASSERT_EQ(recv(peer, got, 3, MSG_WAITALL), 3);
  ASSERT_EQ(send(peer, "abcd", 4, 0), 4);
  for (int i = 0; i < 100 && stream->Read(handle, buffer, sizeof buffer, &read, 100) == 232u; ++i) usleep(10000);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "abcd");

  // The peer's close is an error, never a read of 0 bytes.
  close(peer);
  DWORD closed = stream->Read(handle, buffer, sizeof buffer, &read, 0);
  EXPECT_NE(closed, 0u);
  EXPECT_EQ(read, 0u);

  EXPECT_EQ(stream->Close(handle), 0u);
  for (DWORD r : {stream->Read(handle, buffer, sizeof buffer, &read, 100), stream->Write(handle, data, 3, 0),
                  stream->Close(handle), stream->Close(0)})
    EXPECT_EQ(r, 87u) << "a closed or unknown connection";
}

// The connection's close right behind the last data, while the client has a reply on its way that
// the stream has not read and takes the data slowly (its receive buffer is small, and it reads
// only after the close): every byte written reaches the client, and then the connection's orderly
// end, not a reset.
TEST_F(ClientStreamExeTest, CloseRightBehindTheLastDataLosesNothing) {
  World world;
  world.listener = std::make_unique<Listener>();
  ASSERT_TRUE(world.listener->ok);
  const int small = 2048;
  ASSERT_EQ(setsockopt(world.listener->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  world.port = world.listener->port;
  auto stream = Stream(world);
  ASSERT_EQ(stream->Init(dir.string()), 0u);
  close(world.listener->Accept());  // the trial connection
  ConnectionHandle handle = 0;
  ASSERT_EQ(stream->Open(&handle), 0u);
  const int peer = world.listener->Accept();
  ASSERT_GE(peer, 0);
  const timeval timeout{30, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(send(peer, "\x02", 1, 0), 1);
  const auto* socket = reinterpret_cast<const Quorvane::Network::CSocket*>(handle);
  for (int i = 0; i < 3000 && !socket->HasPendingData(); ++i) usleep(1000);
  ASSERT_TRUE(socket->HasPendingData());

  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 ^ i >> 9);
  ASSERT_EQ(stream->Write(handle, reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<DWORD>(data.size()), 0),
            0u);
  ASSERT_EQ(stream->Close(handle), 0u);
  std::string got;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(peer, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "error " << errno;
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  close(peer);
}

// Nothing listens: the program is started, its window awaited, its listener reached late by the
// reconnect loop; a program whose window never shows gives 1460; a failed start its own error; a
// listener of another user is refused and nothing is started.
TEST_F(ClientStreamExeTest, StartWhenNothingAnswers) {
  struct Case {
    const char* name;
    std::uint64_t windowAfter;
    std::uint64_t listenAfter;
    DWORD startError;
    bool otherUser;
    DWORD expected;
    int starts;
  };
  const Case cases[] = {
      {"window and listener soon", 300, 500, 0, false, 0, 1},
      {"listener reached late", 2000, 20000, 0, false, 0, 1},
      {"no window", UINT64_MAX, UINT64_MAX, 0, false, 1460, 1},
      {"window but never a listener", 100, UINT64_MAX, 0, false, 1232, 1},
      {"start fails", 0, 0, 2, false, 2, 1},
      {"another user's listener", 0, 0, 0, true, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.startError = c.startError;
    world.otherUser = c.otherUser;
    if (c.otherUser) world.listener = std::make_unique<Listener>();
    world.port = c.otherUser ? world.listener->port : looptest::FreeLoopbackPort();
    world.windowAt = c.windowAfter == UINT64_MAX ? UINT64_MAX : world.now + c.windowAfter;
    world.listenAt = c.listenAfter == UINT64_MAX ? UINT64_MAX : world.now + c.listenAfter;
    auto stream = Stream(world);
    // A program path beside the "plug-in".
    std::ofstream(dir / "qvnclnt32") << "#!/bin/sh\n";
    const DWORD result = stream->Init(dir.string());
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(world.starts, c.starts);
    EXPECT_LE(world.now, 1000u + 60000u + 60000u + 2000u);
  }
}

// Without a usable start mutex (a lock directory that other users may write to) the stream is
// refused at Init with the mutex's error and nothing is started; an Open that finds the mutex
// unusable later starts nothing either. So sessions never start the program side by side.
TEST_F(ClientStreamExeTest, NothingIsStartedWithoutTheStartMutex) {
  namespace fs = std::filesystem;
  World world;
  world.port = looptest::FreeLoopbackPort();
  // A started program would show its window and listen at once.
  world.windowAt = world.now;
  world.listenAt = world.now;
  std::ofstream(dir / "qvnclnt32") << "#!/bin/sh\n";
  auto stream = Stream(world);
  fs::permissions(dir / "locks", fs::perms::all);
  EXPECT_EQ(stream->Init(dir.string()), 5u);
  EXPECT_EQ(world.starts, 0);

  fs::permissions(dir / "locks", fs::perms::owner_all);
  ASSERT_EQ(stream->Init(dir.string()), 0u);
  EXPECT_EQ(world.starts, 1);
  // The program has ended; the lock directory has become unusable meanwhile.
  world.listener.reset();
  world.started = false;
  fs::permissions(dir / "locks", fs::perms::all);
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  ConnectionHandle handle = 0;
  EXPECT_EQ(stream->Open(&handle), 5u);
  EXPECT_EQ(world.starts, 1);
  EXPECT_EQ(descriptors(), before) << "the refused connection's socket is closed";
}

}  // namespace
