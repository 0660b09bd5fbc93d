/*
 * Drives a print client loaded into this process. Init finds, loads and starts the library, and
 * asks once whether it handles several sessions. In that mode, Open, Read, Write and Close use the
 * library's own connection ids; otherwise there is one connection, whose handle is this object's
 * address. Finalize, also run by the destructor, stops and unloads the library and releases
 * m_library. While m_library is empty, Open, Read, Write, Close and Finalize answer
 * ERROR_NOT_ENOUGH_MEMORY.
 */
#include "ica_plugin/streams/ClientStreamDll.h"

#include <new>

#include "ica_plugin/log/Logger.h"
#include "ica_plugin/system/ModuleFinder.h"

namespace Quorvane::VirtualChannel {
namespace {
constexpr const char* kLogSource = "ClientStreamDll";
constexpr const char* kLibraryName = "libQVClnt.so";
}  // namespace

CClientStreamDll::~CClientStreamDll() { Finalize(); }

DWORD CClientStreamDll::Init(const std::string& pluginDirectory) {
  System::Types::CBuffer<char> path;
  System::CModuleFinder finder(kLibraryName, System::CModuleFinder::Kind::Library);
  if (!finder.Find(path, pluginDirectory)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  // Stops any library from an earlier Init before loading again. Its ERROR_NOT_ENOUGH_MEMORY
  // answer, given when none was started, is ignored.
  Finalize();
  System::Types::CClassPtr<DotQline::CPrintClientDll> library(new (std::nothrow) DotQline::CPrintClientDll(path.c_str()));
  if (!library) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!library->Load()) {
    SetLastError(library->GetLastError());
    return library->GetLastError();
  }
  if (!library->InitializeDLL(1)) {
    DWORD error = library->GetLastErrorDLL();
    ICA_LOG(kLevelError) << "Initializing Quorvane Client failed with error " << error;
    // The library is stopped after every start, also after a failed one.
    library->FinalizeDLL();
    // m_library is never set on this path, so later calls find no library.
    library.Release();
    // A failure that the library reports as 0 still returns 1114, so it cannot read as success.
    if (error == 0) error = kErrorInitFailed;
    SetLastError(error);
    return error;
  }
  m_library = library;
  m_multiSession = m_library->SupportsMultipleSessions();
  if (m_multiSession) ICA_LOG(kLevelTrace) << "Quorvane Client supports multiple sessions";
  return 0;
}

DWORD CClientStreamDll::Open(ConnectionHandle* handle) {
  if (!m_library) return ERROR_NOT_ENOUGH_MEMORY;
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  if (m_multiSession) {
    std::uintptr_t id = 0;
    if (m_library->OpenDLLEx(&id)) {
      *handle = id;
      return 0;
    }
    ICA_LOG(kLevelError) << "OpenDllEx failed with error " << m_library->GetLastErrorDLL();
    return ERROR_OPEN_FAILED;
  }
  const int result = m_library->OpenDLL();
  if (result == 0) {
    *handle = Self();
    return 0;
  }
  ICA_LOG(kLevelError) << "OpenDll returned " << result;
  return ERROR_OPEN_FAILED;
}

// The time-out is not passed on to the library in either mode.
DWORD CClientStreamDll::Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD) {
  if (!m_library) return ERROR_NOT_ENOUGH_MEMORY;
  if (buffer == nullptr || size == 0 || read == nullptr) return ERROR_INVALID_PARAMETER;
  if (m_multiSession)
    return m_library->ReceiveDLLEx(handle, reinterpret_cast<char*>(buffer), size, read) ? 0 : kErrorDeviceIo;
  if (handle != Self()) return ERROR_INVALID_PARAMETER;
  const int result = m_library->ReceiveDLL(reinterpret_cast<char*>(buffer), static_cast<int>(size), read);
  if (result == 0) return 0;
  ICA_LOG(kLevelError) << "ReceiveDll returned " << result;
  return kErrorDeviceIo;
}

DWORD CClientStreamDll::Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD) {
  if (!m_library) return ERROR_NOT_ENOUGH_MEMORY;
  // Zero-length writes are refused before they reach the library.
  if (data == nullptr || length == 0) return ERROR_INVALID_PARAMETER;
  if (m_multiSession) {
    if (m_library->SendDLLEx(handle, reinterpret_cast<const char*>(data), length)) return 0;
    ICA_LOG(kLevelError) << "SendDllEx failed with error " << m_library->GetLastErrorDLL();
    return kErrorDeviceIo;
  }
  if (handle != Self()) return ERROR_INVALID_PARAMETER;
  const int result = m_library->SendDLL(static_cast<int>(length), reinterpret_cast<const char*>(data));
  if (result == 0) return 0;
  ICA_LOG(kLevelError) << "SendDll returned " << result;
  return kErrorDeviceIo;
}

DWORD CClientStreamDll::Close(ConnectionHandle handle) {
  if (!m_library) return ERROR_NOT_ENOUGH_MEMORY;
  if (m_multiSession) {
    if (m_library->CloseDLLEx(handle)) return 0;
    ICA_LOG(kLevelError) << "CloseDllEx failed with error " << m_library->GetLastErrorDLL();
    return kErrorDeviceIo;
  }
  if (handle != Self()) return ERROR_INVALID_PARAMETER;
  const int result = m_library->CloseDLL();
  if (result == 0) return 0;
  ICA_LOG(kLevelError) << "CloseDll returned " << result;
  return kErrorDeviceIo;
}

DWORD CClientStreamDll::Finalize() {
  if (!m_library) return ERROR_NOT_ENOUGH_MEMORY;
  // Once per successful start: the library is never stopped twice, whatever its unload answers.
  if (!m_library->FinalizeDLL())
    ICA_LOG(kLevelError) << "FinalizeDll on Quorvane Client failed with error " << m_library->GetLastErrorDLL();
  DWORD result = 0;
  // An unload failure counts only when this object owns the module; otherwise the result stays 0.
  if (!m_library->Unload() && m_library->OwnsModule()) result = m_library->GetLastError();
  // A library found loaded already is released here and stays loaded for its owner.
  m_library.Release();
  return result;
}

}  // namespace Quorvane::VirtualChannel
