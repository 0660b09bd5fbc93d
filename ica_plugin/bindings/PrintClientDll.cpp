/*
 * Binds and clears the client library's entry points for the wrappers declared in the header.
 * Binding goes through the calls in a fixed order and stops at the first Bind that returns false.
 * Clearing sets every pointer back to null, so each wrapper falls back to its FALSE or -1 answer.
 */
#include "ica_plugin/bindings/PrintClientDll.h"

namespace Quorvane::DotQline {
namespace {
constexpr const char* kLogSource = "PrintClientDll";
}

// The unload runs while the object is still a CPrintClientDll, so any virtual call it makes
// reaches this class's overrides.
CPrintClientDll::~CPrintClientDll() { UnloadLibrary(true); }

bool CPrintClientDll::LoadFunctionAddresses() {
  // The required six are bound first, so if one fails the && chain stops and leaves the optional
  // pointers unbound.
  return Bind(m_initialize, "InitializeDLL", true, kLogSource) && Bind(m_open, "OpenDLL", true, kLogSource) &&
         Bind(m_send, "SendDLL", true, kLogSource) && Bind(m_receive, "ReceiveDLL", true, kLogSource) &&
         Bind(m_close, "CloseDLL", true, kLogSource) && Bind(m_finalize, "FinalizeDLL", true, kLogSource) &&
         Bind(m_openEx, "OpenDLLEx", false, kLogSource) && Bind(m_sendEx, "SendDLLEx", false, kLogSource) &&
         Bind(m_receiveEx, "ReceiveDLLEx", false, kLogSource) && Bind(m_closeEx, "CloseDLLEx", false, kLogSource) &&
         Bind(m_lastErrorDll, "GetLastErrorDLL", false, kLogSource);
}

void CPrintClientDll::ResetFunctionAddresses() {
  m_initialize = nullptr;
  m_open = nullptr;
  m_send = nullptr;
  m_receive = nullptr;
  m_close = nullptr;
  m_finalize = nullptr;
  m_openEx = nullptr;
  m_sendEx = nullptr;
  m_receiveEx = nullptr;
  m_closeEx = nullptr;
  m_lastErrorDll = nullptr;
}

}  // namespace Quorvane::DotQline
