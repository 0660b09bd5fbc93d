// CClientStreamDll: the print client as a library in this process (libQVClnt.so), with its
// connection calls when it has all four, else with its one-connection calls.
#pragma once

#include "ica_plugin/bindings/PrintClientDll.h"
#include "ica_plugin/streams/ClientStream.h"

namespace Quorvane::VirtualChannel {

class CClientStreamDll : public CClientStream {
 public:
  ~CClientStreamDll() override;
  DWORD Init(const std::string& pluginDirectory) override;
  DWORD Open(ConnectionHandle* handle) override;
  DWORD Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD timeoutMs) override;
  DWORD Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD timeoutMs) override;
  DWORD Close(ConnectionHandle handle) override;
  DWORD Finalize() override;

 private:
  ConnectionHandle Self() const { return reinterpret_cast<ConnectionHandle>(this); }

  System::Types::CClassPtr<DotQline::CPrintClientDll> m_library;  // empty until Init succeeds
  bool m_multiSession = false;
};

}  // namespace Quorvane::VirtualChannel
