/*
 * Reaches the print client as a separate program over TCP on localhost. Open connects to the port
 * that GetPort chooses. If that fails, it takes the start mutex, tries again, starts the program,
 * and waits first for its window and then for its listener. Every connection is a CSocket owned by
 * m_connections, and its address is the handle; Read, Write and Close look the handle up under
 * m_listLock first. CEnvironment gathers the clock, sleeping, window search, process start,
 * listener check and port, so the constructor can take a replacement.
 */
#include "ica_plugin/streams/ClientStreamExe.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/modules/ClientBuild.h"
#include "ica_plugin/log/Logger.h"
#include "ica_plugin/system/ModuleFinder.h"
#include "ica_plugin/system/Process.h"
#include "ica_plugin/system/RegKey.h"
#include "platform/net/LocalPeer.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/ProcessNotifier.h"
#include "platform/system/UserAccount.h"

namespace Quorvane::VirtualChannel {
namespace {

constexpr const char* kLogSource = "ClientStreamExe";
constexpr const char* kProgramName = "qvnclnt32";
constexpr const char* kMachineKey = "SOFTWARE\\Quorvane\\Client";
constexpr const char* kUserKey = "Software\\AppDataLow\\SOFTWARE\\Quorvane\\Client";
constexpr std::uint16_t kDefaultPort = 4000;
constexpr DWORD kErrorConnectionClosed = 1236;  // the connection was aborted by the other side

// "Port" of one store as the client reads it; false when it is missing or unusable.
bool ReadPort(HKEY root, const char* path, std::uint16_t& port) {
  System::CRegKey key(root, path);
  if (!key.Open(false, KEY_READ)) return false;
  System::CRegValue value(key, "Port");
  DWORD number = 0;
  std::string text;
  if (!value.GetDWORD(number)) {
    // A DWORD value is used as it is. Otherwise a decimal string of at most 19 characters is
    // parsed.
    if (!value.GetString(text) || text.empty() || text.size() > 19) return false;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) return false;
    // Some cases: "8080" gives 8080, and "12abc" gives 12 because parsing stops at the first
    // non-digit. "-1" becomes 0, and "70000" passes here but fails the range check below.
    number = parsed < 0 || parsed > 0xFFFFFFFFll ? 0 : static_cast<DWORD>(parsed);
  }
  if (number == 0 || number > 65535) return false;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

std::uint64_t CClientStreamExe::CEnvironment::Ticks() { return platform::GetTickCount64(); }

void CClientStreamExe::CEnvironment::Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool CClientStreamExe::CEnvironment::ClientWindowExists() {
  // The client library running in another program (a host of its own) has the hidden window's
  // title too, but no listener: only the desktop program's window counts.
  const char* desktop = HiddenWindowClass(ClientBuild::Desktop);
  return platform::ProcessNotifier::FindTitle(".qline Client", desktop) ||
         platform::ProcessNotifier::FindTitle(".qline Client [Hidden]", desktop);
}

bool CClientStreamExe::CEnvironment::StartProgram(const std::string& path, DWORD& error) {
  System::CProcess process;
  if (process.Create(path)) return true;
  error = process.GetLastError();
  return false;
}

bool CClientStreamExe::CEnvironment::ListenerAllowed(const Network::CSocket& socket, long& owner) {
  platform::TcpEndpoints ends;
  uid_t uid = 0;
  owner = -1;
  if (!socket.Endpoints(ends) || !platform::FindLocalPeerUid(ends, uid)) return false;
  owner = static_cast<long>(uid);
  // The peer's uid must be this process's effective uid or lie below the first uid given to
  // people. owner stays -1 when the uid cannot be found, and the caller logs that value.
  return uid == platform::GetEffectiveUid() || uid < platform::FirstPersonUid();
}

std::uint16_t CClientStreamExe::CEnvironment::Port() { return GetPort(); }

std::uint16_t CClientStreamExe::GetPort() {
  bool userFirst = true;
  {
    System::CRegKey machine(HKEY_LOCAL_MACHINE, kMachineKey);
    if (machine.Open(false, KEY_READ)) {
      DWORD perUser = 1;
      System::CRegValue value(machine, "HKCU");
      std::string text;
      // A value of 1, or a missing key or value, reads the user store first. Any other number
      // reads the machine store first: HKCU = 0 tries the machine Port, then the user's, then
      // 4000.
      if (value.GetDWORD(perUser)) userFirst = perUser == 1;
      else if (value.GetString(text)) userFirst = std::strtol(text.c_str(), nullptr, 10) == 1;
    }
  }
  std::uint16_t port = 0;
  if (userFirst ? ReadPort(HKEY_CURRENT_USER, kUserKey, port) || ReadPort(HKEY_LOCAL_MACHINE, kMachineKey, port)
                : ReadPort(HKEY_LOCAL_MACHINE, kMachineKey, port) || ReadPort(HKEY_CURRENT_USER, kUserKey, port))
    return port;
  return kDefaultPort;
}

CClientStreamExe::CClientStreamExe(std::unique_ptr<CEnvironment> environment)
    : m_environment(environment ? std::move(environment) : std::make_unique<CEnvironment>()) {}

DWORD CClientStreamExe::Init(const std::string& pluginDirectory) {
  System::CModuleFinder finder(kProgramName, System::CModuleFinder::Kind::Program);
  // The search result is not checked. An empty path matters only if Open later has to start the
  // program, and then it gives ERROR_FILE_NOT_FOUND.
  finder.Find(m_programPath, pluginDirectory);
  // Without the start mutex, sessions could start the program side by side.
  if (!m_startMutex.Create()) {
    ICA_LOG(kLevelError) << "CreateMutex failed with error " << m_startMutex.GetLastError();
    return Fail(m_startMutex.GetLastError());
  }
  // Init succeeds only when a connection can be made, starting the program if needed. The trial
  // connection is closed at once.
  ConnectionHandle trial = 0;
  const DWORD result = Open(&trial);
  if (result != 0) return result;
  Close(trial);
  return 0;
}

DWORD CClientStreamExe::SocketError(const Network::CSocket& socket) const {
  // The socket's own error comes first, then time-out, then cancel. Whatever is left, such as a
  // peer close that set the error to 0, becomes 1236.
  if (socket.GetLastError() != 0) return socket.GetLastError();
  if (socket.IsTimedOut()) return ERROR_TIMEOUT;
  if (socket.IsCanceled()) return ERROR_CANCELLED;
  return kErrorConnectionClosed;
}

DWORD CClientStreamExe::TryConnect(Network::CSocket& socket) {
  const std::uint16_t port = m_environment->Port();
  if (!socket.Connect("localhost", port, kConnectTimeoutMs)) return SocketError(socket);
  long owner = -1;
  // A listener owned by another user is refused and the socket is closed. Open then returns at
  // once without trying to start the program.
  if (!m_environment->ListenerAllowed(socket, owner)) {
    ICA_LOG(kLevelError) << "The listener at port " << port << " runs as user " << owner
                         << ": print data go only to this user's client or to the service";
    socket.Close();
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

DWORD CClientStreamExe::Open(ConnectionHandle* handle) {
  if (handle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto socket = std::make_unique<Network::CSocket>(platform::kSocketFamilyIPv4, platform::kSocketTypeStream,
                                                   platform::kSocketProtocolTcp);
  if (!socket->IsValid()) {
    ICA_LOG(kLevelError) << "Socket creation failed";
    return Fail(socket->GetLastError() != 0 ? socket->GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
  }
  // The first try takes no mutex, so an already running client is reached without waiting on other
  // sessions.
  DWORD result = TryConnect(*socket);
  if (result == ERROR_ACCESS_DENIED) return Fail(result);
  if (result != 0) {
    // One start at a time: whoever waited for the mutex tries again first, as another process
    // may have started the program meanwhile.
    System::Synchronization::CScopedLock start(m_startMutex);
    if (!start.IsLocked()) {
      ICA_LOG(kLevelError) << "Taking the start mutex failed with error " << m_startMutex.GetLastError() << "; "
                           << kProgramName << " is not started";
      return Fail(m_startMutex.GetLastError());
    }
    result = TryConnect(*socket);
    if (result == ERROR_ACCESS_DENIED) return Fail(result);
    if (result != 0) {
      DWORD error = 0;
      const bool found = m_programPath.GetLength() > 0;
      if (!found || !m_environment->StartProgram(m_programPath.c_str(), error)) {
        if (!found) error = ERROR_FILE_NOT_FOUND;
        ICA_LOG(kLevelError) << "Starting " << (found ? m_programPath.c_str() : kProgramName)
                             << " failed with error " << error;
        return Fail(error);
      }
      // Polls every 100 ms for the program's window until kStartTimeoutMs has passed since the
      // start.
      bool shown = false;
      const std::uint64_t begin = m_environment->Ticks();
      do {
        m_environment->Sleep(100);
        if (m_environment->ClientWindowExists()) {
          ICA_LOG(kLevelTrace) << "Client successfully started";
          shown = true;
          break;
        }
      } while (m_environment->Ticks() - begin < kStartTimeoutMs);
      if (!shown) {
        ICA_LOG(kLevelError) << "Timeout occurred while waiting for .qline Client";
        return Fail(ERROR_TIMEOUT);
      }
    }
  }
  // result is still nonzero here only when this call started the program. The start mutex has
  // already been released, and the listener is retried once a second until kStartTimeoutMs.
  if (result != 0) {
    // The program's window shows; its listener may come a little later.
    const std::uint64_t begin = m_environment->Ticks();
    do {
      result = TryConnect(*socket);
      if (result == 0 || result == ERROR_ACCESS_DENIED) break;
      m_environment->Sleep(1000);
    } while (m_environment->Ticks() - begin < kStartTimeoutMs);
    if (result != 0) {
      ICA_LOG(kLevelError) << "Timeout while connecting to .qline Client (error " << result << ")";
      return Fail(result);
    }
  }
  *handle = reinterpret_cast<ConnectionHandle>(socket.get());
  System::Synchronization::CScopedLock lock(m_listLock);
  m_connections.Append(std::move(socket));
  return 0;
}

bool CClientStreamExe::IsKnownSocket(ConnectionHandle handle) {
  System::Synchronization::CScopedLock lock(m_listLock);
  return m_connections.Contains(reinterpret_cast<const void*>(handle));
}

DWORD CClientStreamExe::Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read,
                             DWORD timeoutMs) {
  if (!IsKnownSocket(handle)) return Fail(ERROR_INVALID_PARAMETER);
  auto* socket = reinterpret_cast<Network::CSocket*>(handle);
  if (read != nullptr) *read = 0;
  // A time-out from 1 to 999 ms with nothing pending answers 232 at once. For example, 500 ms on
  // an empty socket returns 232 without waiting, 5000 ms waits in Receive, and 0 waits without
  // limit.
  if (timeoutMs != 0 && timeoutMs < 1000 && !socket->HasPendingData()) return Fail(kErrorNoData);
  DWORD bytes = 0;
  // readAll is false, so the first chunk received is returned, however short it is.
  if (!socket->Receive(buffer, size, &bytes, false, timeoutMs == 0 ? INFINITE : timeoutMs))
    return Fail(SocketError(*socket));
  if (read != nullptr) *read = bytes;
  return 0;
}

DWORD CClientStreamExe::Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD timeoutMs) {
  if (!IsKnownSocket(handle)) return Fail(ERROR_INVALID_PARAMETER);
  auto* socket = reinterpret_cast<Network::CSocket*>(handle);
  // A time-out of 0 means kWriteTimeoutMs here, not an unlimited wait as in Read.
  if (!socket->Send(data, length, timeoutMs == 0 ? kWriteTimeoutMs : timeoutMs)) {
    const DWORD error = SocketError(*socket);
    ICA_LOG(kLevelError) << "Sending " << length << " bytes to the client failed with error " << error;
    return Fail(error);
  }
  return 0;
}

DWORD CClientStreamExe::Close(ConnectionHandle handle) {
  System::Synchronization::CScopedLock lock(m_listLock);
  // The lookup and the removal share one lock. Two Closes of one handle therefore remove it only
  // once, and the second answers ERROR_INVALID_PARAMETER.
  if (!m_connections.Contains(reinterpret_cast<const void*>(handle))) return Fail(ERROR_INVALID_PARAMETER);
  m_connections.Remove(reinterpret_cast<const Network::CSocket*>(handle), true);
  return 0;
}

}  // namespace Quorvane::VirtualChannel
