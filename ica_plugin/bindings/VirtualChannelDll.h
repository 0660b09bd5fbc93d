// CVirtualChannelDll: a server-side channel library of an outer session (PCoIP, ICA or RDP), bound
// at run time. A call whose entry point is missing fails with error 1; the error of a failed call
// is what the library's GetLastErrorDLL reports (0 without it).
#pragma once

#include <cstdint>

#include "ica_plugin/system/Lib.h"

namespace Quorvane::DotQline {

extern "C" {
typedef int (*PFN_VirtualChannelOpen)(void** channel, void* reserved, const char* userName, const char* channelName,
                                      unsigned flags);
typedef int (*PFN_VirtualChannelClose)(void** channel);
typedef int (*PFN_VirtualChannelRead)(void* channel, int timeoutSeconds, char* buffer, unsigned size,
                                      unsigned* read);
typedef int (*PFN_VirtualChannelWrite)(void* channel, const char* data, unsigned length, unsigned* written);
typedef int (*PFN_VirtualChannelQuerySessionInformation)(void* server, unsigned sessionId, int informationClass,
                                                         char** buffer, unsigned* bytes);
typedef void (*PFN_VirtualChannelFreeMemory)(void* buffer);
typedef int (*PFN_GetDllVersion)();
typedef unsigned (*PFN_ChannelGetLastError)();
}

constexpr unsigned kCurrentSession = 0xFFFFFFFFu;

class CVirtualChannelDll : public System::CLib {
 public:
  explicit CVirtualChannelDll(const char* path) : CLib(path, true) {}
  ~CVirtualChannelDll() override;

  int VirtualChannelOpen(void** channel, const char* userName, const char* channelName) const;
  int VirtualChannelClose(void** channel) const;
  int VirtualChannelRead(void* channel, int timeoutSeconds, char* buffer, unsigned size, unsigned* read) const;
  int VirtualChannelWrite(void* channel, const char* data, unsigned length, unsigned* written) const;
  int VirtualChannelQuerySessionInformation(unsigned sessionId, int informationClass, char** buffer,
                                            unsigned* bytes) const;
  void VirtualChannelFreeMemory(void* buffer) const;
  int GetDllVersion() const { return m_version != nullptr ? m_version() : 0; }
  // The error of the last failed call.
  unsigned CallError() const { return m_callError; }

 protected:
  bool LoadFunctionAddresses() override;
  void ResetFunctionAddresses() override;

 private:
  // The result of a call, keeping the library's error when it failed.
  int Result(int result) const;

  PFN_VirtualChannelOpen m_open = nullptr;
  PFN_VirtualChannelClose m_close = nullptr;
  PFN_VirtualChannelRead m_read = nullptr;
  PFN_VirtualChannelWrite m_write = nullptr;
  PFN_GetDllVersion m_version = nullptr;
  PFN_VirtualChannelQuerySessionInformation m_query = nullptr;
  PFN_VirtualChannelFreeMemory m_free = nullptr;
  PFN_ChannelGetLastError m_lastError = nullptr;
  mutable unsigned m_callError = 0;
};

}  // namespace Quorvane::DotQline
