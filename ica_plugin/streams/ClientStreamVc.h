// CClientStreamVc: session-in-session print channel. The server's bytes go unchanged into the
// outer session's print channel through that session's channel library, and its answers come back.
#pragma once

#include <string>
#include <utility>

#include "ica_plugin/bindings/VirtualChannelDll.h"
#include "ica_plugin/streams/ClientStream.h"

namespace Quorvane::VirtualChannel {

class CClientStreamVc : public CClientStream {
 public:
  // `pluginDirectory`: searched first for the channel libraries when the first Open initialises
  // the stream.
  explicit CClientStreamVc(std::string pluginDirectory = {}) : m_pluginDirectory(std::move(pluginDirectory)) {}
  ~CClientStreamVc() override { Finalize(); }
  DWORD Init(const std::string& pluginDirectory) override;
  DWORD Open(ConnectionHandle* handle) override;
  DWORD Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD timeoutMs) override;
  DWORD Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD timeoutMs) override;
  DWORD Close(ConnectionHandle handle) override;
  DWORD Finalize() override;

  // The channel library's read time-out in seconds for `timeoutMs`: 0 no limit (-1), below a
  // second 0, else whole seconds.
  static int TimeoutSeconds(DWORD timeoutMs);

 private:
  std::string m_pluginDirectory;
  bool m_initialised = false;
  System::Types::CClassPtr<DotQline::CVirtualChannelDll> m_library;
  System::Types::CBuffer<char> m_userName;
};

}  // namespace Quorvane::VirtualChannel
