// CClientStream: one way to the local print client. The plug-in opens one connection per server
// job on channel slot 0 (and one for the session questions on slot 1), hands the server's bytes
// over with Write and sends back whatever Read yields. Results are Windows error codes, 0 =
// success; a Read with nothing to give answers 232 (or 995, 996).
#pragma once

#include <cstdint>
#include <string>

#include "ica_plugin/system/Synchronization.h"

namespace Quorvane::VirtualChannel {

using ConnectionHandle = std::uintptr_t;

constexpr DWORD kErrorNoData = 232;
constexpr DWORD kErrorOperationAborted = 995;
constexpr DWORD kErrorIoIncomplete = 996;
constexpr DWORD kErrorDeviceIo = 1117;
constexpr DWORD kErrorInitFailed = 1114;

class CClientStream : public System::Types::CErrorHandler {
 public:
  // `pluginDirectory`: where the plug-in lies, searched first for what the stream loads or starts.
  virtual DWORD Init(const std::string& pluginDirectory) = 0;
  virtual DWORD Open(ConnectionHandle* handle) = 0;
  virtual DWORD Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD timeoutMs) = 0;
  virtual DWORD Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD timeoutMs) = 0;
  virtual DWORD Close(ConnectionHandle handle) = 0;
  virtual DWORD Finalize() = 0;
};

}  // namespace Quorvane::VirtualChannel
