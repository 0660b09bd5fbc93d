/*
 * Binds a channel library's entry points and wraps its calls so that a failure leaves an error
 * code for CallError. The five basic calls are bound first, then the query, release and error
 * calls. Each wrapper here except the release call checks its pointer first; an unbound call
 * returns 0 and records error 1 without calling out.
 */
#include "ica_plugin/bindings/VirtualChannelDll.h"

namespace Quorvane::DotQline {
namespace {
constexpr const char* kLogSource = "VirtualChannelDll";
constexpr unsigned kErrorInvalidFunction = 1;
}  // namespace

CVirtualChannelDll::~CVirtualChannelDll() { UnloadLibrary(true); }

bool CVirtualChannelDll::LoadFunctionAddresses() {
  // The chain stops at the first Bind that returns false, so a missing required call leaves every
  // later pointer null.
  return Bind(m_open, "VirtualChannelOpen", true, kLogSource) && Bind(m_close, "VirtualChannelClose", true, kLogSource) &&
         Bind(m_read, "VirtualChannelRead", true, kLogSource) && Bind(m_write, "VirtualChannelWrite", true, kLogSource) &&
         Bind(m_version, "GetDllVersion", true, kLogSource) &&
         Bind(m_query, "VirtualChannelQuerySessionInformation", false, kLogSource) &&
         Bind(m_free, "VirtualChannelFreeMemory", false, kLogSource) &&
         Bind(m_lastError, "GetLastErrorDLL", false, kLogSource);
}

void CVirtualChannelDll::ResetFunctionAddresses() {
  m_open = nullptr;
  m_close = nullptr;
  m_read = nullptr;
  m_write = nullptr;
  m_version = nullptr;
  m_query = nullptr;
  m_free = nullptr;
  m_lastError = nullptr;
}

// A result of 0 counts as failure, and the library's own error is read right after the call and
// kept in m_callError. A nonzero result leaves the previous error in place. Without
// GetLastErrorDLL, a failure records 0.
int CVirtualChannelDll::Result(int result) const {
  if (result == 0) m_callError = m_lastError != nullptr ? m_lastError() : 0;
  return result;
}

int CVirtualChannelDll::VirtualChannelOpen(void** channel, const char* userName, const char* channelName) const {
  // The comma expression records error 1 and returns 0, the same failure value that a library call
  // gives.
  if (m_open == nullptr) return m_callError = kErrorInvalidFunction, 0;
  // The reserved argument is null and the flags are 0; only the channel pointer and the two names
  // come from the caller.
  return Result(m_open(channel, nullptr, userName, channelName, 0));
}

int CVirtualChannelDll::VirtualChannelClose(void** channel) const {
  if (m_close == nullptr) return m_callError = kErrorInvalidFunction, 0;
  return Result(m_close(channel));
}

int CVirtualChannelDll::VirtualChannelRead(void* channel, int timeoutSeconds, char* buffer, unsigned size,
                                           unsigned* read) const {
  if (m_read == nullptr) return m_callError = kErrorInvalidFunction, 0;
  return Result(m_read(channel, timeoutSeconds, buffer, size, read));
}

int CVirtualChannelDll::VirtualChannelWrite(void* channel, const char* data, unsigned length,
                                            unsigned* written) const {
  if (m_write == nullptr) return m_callError = kErrorInvalidFunction, 0;
  return Result(m_write(channel, data, length, written));
}

int CVirtualChannelDll::VirtualChannelQuerySessionInformation(unsigned sessionId, int informationClass,
                                                              char** buffer, unsigned* bytes) const {
  if (m_query == nullptr) return m_callError = kErrorInvalidFunction, 0;
  // The server argument is always null, as in the session libraries' query call.
  return Result(m_query(nullptr, sessionId, informationClass, buffer, bytes));
}

void CVirtualChannelDll::VirtualChannelFreeMemory(void* buffer) const {
  // Does nothing when the release call is unbound. Because it returns nothing, it records no
  // error.
  if (m_free != nullptr) m_free(buffer);
}

}  // namespace Quorvane::DotQline
