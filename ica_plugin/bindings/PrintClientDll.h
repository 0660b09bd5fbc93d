// CPrintClientDll: the in-process client library's channel-transport calls, bound at run time.
// The six basic calls are required; the four connection calls and GetLastErrorDLL are optional.
// A wrapper whose entry point is missing answers FALSE (-1 for the four one-connection calls).
#pragma once

#include <cstdint>

#include "channel_library/exports/QVClnt.h"
#include "ica_plugin/system/Lib.h"

namespace Quorvane::DotQline {

class CPrintClientDll : public System::CLib {
 public:
  explicit CPrintClientDll(const char* path) : CLib(path, true) {}
  ~CPrintClientDll() override;

  int InitializeDLL(unsigned mode) const { return m_initialize != nullptr ? m_initialize(mode) : FALSE; }
  int OpenDLL() const { return m_open != nullptr ? m_open() : -1; }
  int SendDLL(int length, const char* data) const { return m_send != nullptr ? m_send(length, data) : -1; }
  int ReceiveDLL(char* buffer, int size, unsigned* received) const {
    return m_receive != nullptr ? m_receive(buffer, size, received) : -1;
  }
  int CloseDLL() const { return m_close != nullptr ? m_close() : -1; }
  int FinalizeDLL() const { return m_finalize != nullptr ? m_finalize() : FALSE; }
  int OpenDLLEx(std::uintptr_t* id) const { return m_openEx != nullptr ? m_openEx(id) : FALSE; }
  int SendDLLEx(std::uintptr_t id, const char* data, unsigned length) const {
    return m_sendEx != nullptr ? m_sendEx(id, data, length) : FALSE;
  }
  int ReceiveDLLEx(std::uintptr_t id, char* buffer, unsigned size, unsigned* received) const {
    return m_receiveEx != nullptr ? m_receiveEx(id, buffer, size, received) : FALSE;
  }
  int CloseDLLEx(std::uintptr_t id) const { return m_closeEx != nullptr ? m_closeEx(id) : FALSE; }
  // The library's error code of this thread's last failed call; 0 without GetLastErrorDLL.
  unsigned GetLastErrorDLL() const { return m_lastErrorDll != nullptr ? m_lastErrorDll() : 0; }

  bool SupportsMultipleSessions() const {
    return m_openEx != nullptr && m_sendEx != nullptr && m_receiveEx != nullptr && m_closeEx != nullptr;
  }

 protected:
  bool LoadFunctionAddresses() override;
  void ResetFunctionAddresses() override;

 private:
  PFN_InitializeDLL m_initialize = nullptr;
  PFN_OpenDLL m_open = nullptr;
  PFN_SendDLL m_send = nullptr;
  PFN_ReceiveDLL m_receive = nullptr;
  PFN_CloseDLL m_close = nullptr;
  PFN_FinalizeDLL m_finalize = nullptr;
  PFN_OpenDLLEx m_openEx = nullptr;
  PFN_SendDLLEx m_sendEx = nullptr;
  PFN_ReceiveDLLEx m_receiveEx = nullptr;
  PFN_CloseDLLEx m_closeEx = nullptr;
  PFN_GetLastErrorDLL m_lastErrorDll = nullptr;
};

}  // namespace Quorvane::DotQline
