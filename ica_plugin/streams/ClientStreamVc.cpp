/*
 * Forwards the server's print bytes unchanged to the outer session's channel library and returns
 * its answers. On a library failure, each method takes the library's call error, sets it as the
 * thread's last error and returns it. Open initialises lazily from the stored plug-in directory,
 * so a stream can be opened again after Finalize. A connection handle is the library's own channel
 * pointer, cast, and this class keeps no list of handles.
 */
#include "ica_plugin/streams/ClientStreamVc.h"

#include "ica_plugin/log/Logger.h"
#include "ica_plugin/streams/ChannelLibraryChoice.h"

namespace Quorvane::VirtualChannel {
namespace {
constexpr const char* kLogSource = "ClientStreamVc";
}

int CClientStreamVc::TimeoutSeconds(DWORD timeoutMs) {
  // Worked: 2500 ms truncates to 2 seconds and 999 ms gives 0.
  if (timeoutMs == 0) return -1;
  return timeoutMs < 1000 ? 0 : static_cast<int>(timeoutMs / 1000);
}

DWORD CClientStreamVc::Init(const std::string& pluginDirectory) {
  m_pluginDirectory = pluginDirectory;
  DWORD error = 0;
  if (!GetCurrentUserName(m_userName, error)) return error;
  // The first entry of kChannelLibraries that passes a trial open wins. When none passes, Init
  // still returns 0 but m_initialised stays false, so each Open retries Init and then returns
  // ERROR_NOT_SUPPORTED because m_library is empty.
  for (const ChannelLibrary& candidate : kChannelLibraries) {
    if (auto library = TryChannelLibrary(candidate, pluginDirectory, ChannelCheck::TrialOpen, m_userName.c_str(), error)) {
      m_library = library;
      m_initialised = true;
      break;
    }
  }
  return 0;
}

DWORD CClientStreamVc::Open(ConnectionHandle* handle) {
  if (!m_initialised) {
    const DWORD error = Init(m_pluginDirectory);
    if (error != 0) return error;
  }
  if (!m_library || handle == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return ERROR_NOT_SUPPORTED;
  }
  void* channel = nullptr;
  // A failed open is logged and also returned as the library's own error code.
  if (!m_library->VirtualChannelOpen(&channel, m_userName.c_str(), "REROZAR")) {
    SetLastError(m_library->CallError());
    ICA_LOG(kLevelError) << "VirtualChannelOpen failed with error " << GetLastError();
    return GetLastError();
  }
  *handle = reinterpret_cast<ConnectionHandle>(channel);
  return 0;
}

DWORD CClientStreamVc::Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD timeoutMs) {
  if (!m_library) return ERROR_NOT_SUPPORTED;
  unsigned got = 0;
  if (!m_library->VirtualChannelRead(reinterpret_cast<void*>(handle), TimeoutSeconds(timeoutMs),
                                     reinterpret_cast<char*>(buffer), size, &got)) {
    SetLastError(m_library->CallError());
    // Aborted and incomplete reads are returned to the caller without an error log entry; every
    // other failure is logged.
    if (GetLastError() != kErrorOperationAborted && GetLastError() != kErrorIoIncomplete)
      ICA_LOG(kLevelError) << "VirtualChannelRead failed with error " << GetLastError();
    return GetLastError();
  }
  if (read != nullptr) *read = got;
  return 0;
}

DWORD CClientStreamVc::Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD) {
  if (!m_library) return ERROR_NOT_SUPPORTED;
  unsigned written = 0;
  if (!m_library->VirtualChannelWrite(reinterpret_cast<void*>(handle), reinterpret_cast<const char*>(data), length,
                                      &written)) {
    SetLastError(m_library->CallError());
    ICA_LOG(kLevelError) << "VirtualChannelWrite failed with error " << GetLastError();
    return GetLastError();
  }
  return 0;
}

DWORD CClientStreamVc::Close(ConnectionHandle handle) {
  if (!m_library) return ERROR_NOT_SUPPORTED;
  void* channel = reinterpret_cast<void*>(handle);
  // VirtualChannelClose takes the channel's address, so it gets a local copy of the handle and the
  // caller's handle is not touched.
  if (!m_library->VirtualChannelClose(&channel)) {
    SetLastError(m_library->CallError());
    ICA_LOG(kLevelError) << "VirtualChannelClose failed with error " << GetLastError();
    return GetLastError();
  }
  return 0;
}

DWORD CClientStreamVc::Finalize() {
  m_initialised = false;
  if (!m_library) return 0;
  DWORD result = 0;
  // Unload returns false for a module this process did not load, so a failure counts only for an
  // owned module. The library pointer is released whether or not unloading worked.
  if (!m_library->Unload() && m_library->OwnsModule()) result = m_library->GetLastError();
  m_library.Release();
  return result;
}

}  // namespace Quorvane::VirtualChannel
