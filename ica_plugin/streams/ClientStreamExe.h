// CClientStreamExe: the desktop program (qvnclnt32) on this machine over local TCP, one connection
// per server job, as a print server talks to it. When nothing answers on its port, the program is
// started (one start at a time across processes) and reached once its window shows. Print data go
// only to a listener of the same user or of a system account (the service).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ica_plugin/network/Socket.h"
#include "ica_plugin/streams/ClientStream.h"
#include "ica_plugin/system/PointerList.h"

namespace Quorvane::VirtualChannel {

class CClientStreamExe : public CClientStream {
 public:
  // What the stream needs of the machine; tests give their own.
  class CEnvironment {
   public:
    virtual ~CEnvironment() = default;
    // Milliseconds of a steady clock, and a pause.
    virtual std::uint64_t Ticks();
    virtual void Sleep(DWORD ms);
    // Whether the desktop program's window (".qline Client" or ".qline Client [Hidden]") exists;
    // a client library's window of that title in another program does not count.
    virtual bool ClientWindowExists();
    // Starts the program at `path`; false with the Windows error code.
    virtual bool StartProgram(const std::string& path, DWORD& error);
    // Whether the listener at the other end of `socket` may have print data: it runs as this
    // process's user or as a system account. `owner` is its user id when known.
    virtual bool ListenerAllowed(const Network::CSocket& socket, long& owner);
    // The desktop program's port, read anew for each connection.
    virtual std::uint16_t Port();
  };

  explicit CClientStreamExe(std::unique_ptr<CEnvironment> environment = nullptr);

  DWORD Init(const std::string& pluginDirectory) override;
  DWORD Open(ConnectionHandle* handle) override;
  DWORD Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD timeoutMs) override;
  DWORD Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD timeoutMs) override;
  DWORD Close(ConnectionHandle handle) override;
  DWORD Finalize() override { return 0; }
  bool IsKnownSocket(ConnectionHandle handle);

  // The desktop program's port by its own rule: the user's settings first unless the machine's
  // "HKCU" is there and is not 1, then the other store; a REG_DWORD or a short decimal string
  // from 1 to 65535; else 4000.
  static std::uint16_t GetPort();

  static constexpr DWORD kConnectTimeoutMs = 10000;
  static constexpr DWORD kStartTimeoutMs = 60000;
  static constexpr DWORD kWriteTimeoutMs = 60000;

 private:
  DWORD Fail(DWORD error) {
    SetLastError(error);
    return error;
  }
  // Connects `socket` to the program's port; 0, ERROR_ACCESS_DENIED for another user's listener,
  // else the socket's error.
  DWORD TryConnect(Network::CSocket& socket);
  DWORD SocketError(const Network::CSocket& socket) const;

  std::unique_ptr<CEnvironment> m_environment;
  System::Synchronization::CCriticalSection m_listLock;
  System::Synchronization::CMutex m_startMutex{"Global\\QvClientStartSync"};
  System::Types::CPointerList<Network::CSocket> m_connections;
  System::Types::CBuffer<char> m_programPath;  // empty while the program is not found
};

}  // namespace Quorvane::VirtualChannel
