// CClientStreamVd: the session channel in session-in-session mode. The server's questions about
// the outer session (request packets) are answered here, from the outer session's channel library;
// each connection collects request bytes and queues its reply packets for the poll to read.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "ica_plugin/bindings/VirtualChannelDll.h"
#include "ica_plugin/streams/ClientStream.h"
#include "ica_plugin/system/PointerList.h"

namespace Quorvane::VirtualChannel {

class CClientStreamVd : public CClientStream {
 public:
  // `pluginDirectory`: searched first for the channel libraries when the first Open initialises
  // the stream.
  explicit CClientStreamVd(std::string pluginDirectory = {}) : m_pluginDirectory(std::move(pluginDirectory)) {}
  ~CClientStreamVd() override { Finalize(); }
  DWORD Init(const std::string& pluginDirectory) override;
  DWORD Open(ConnectionHandle* handle) override;
  DWORD Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD timeoutMs) override;
  DWORD Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD timeoutMs) override;
  DWORD Close(ConnectionHandle handle) override;
  DWORD Finalize() override;

 private:
  struct Connection {
    // The stream's channel library, shared: it stays while any connection does.
    System::Types::CClassPtr<DotQline::CVirtualChannelDll> library;
    std::string request;         // bytes not handled yet
    std::deque<std::string> replies;
    std::size_t readOffset = 0;  // into the first reply
  };
  Connection* Find(ConnectionHandle handle);
  void HandleMessage(Connection& connection, const std::string& packet, std::uint32_t headerLength);

  std::string m_pluginDirectory;
  bool m_initialised = false;
  System::Synchronization::CCriticalSection m_lock;
  System::Types::CClassPtr<DotQline::CVirtualChannelDll> m_library;
  System::Types::CPointerList<Connection> m_connections;
  System::Types::CBuffer<char> m_userName;
};

}  // namespace Quorvane::VirtualChannel
