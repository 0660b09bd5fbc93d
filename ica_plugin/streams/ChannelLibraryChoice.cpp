/*
 * Vets one candidate channel library for the nested-session streams. TryChannelLibrary finds the
 * file, loads it and requires the interface version listed for the candidate. It then either opens
 * and closes the print channel for a user or asks for the session's client protocol type. Every
 * failure returns an empty pointer with the reason in error. GetCurrentUserName supplies the user
 * name that the trial open needs.
 */
#include "ica_plugin/streams/ChannelLibraryChoice.h"

#include <cstring>
#include <new>

#include "ica_plugin/log/Logger.h"
#include "ica_plugin/system/ModuleFinder.h"
#include "platform/system/UserAccount.h"
#include "platform/text/WinError.h"

namespace Quorvane::VirtualChannel {
namespace {
constexpr const char* kLogSource = "ClientStreamVd";
constexpr const char* kPrintChannel = "REROZAR";
}  // namespace

bool GetCurrentUserName(System::Types::CBuffer<char>& name, DWORD& error) {
  int errnoValue = 0;
  std::string found;
  if (!platform::CurrentUserName(found, errnoValue)) {
    // An errno from the lookup is translated to a Windows code. When the lookup fails with errno
    // 0, a fixed code is used instead, so the failure never reads as 0.
    error = errnoValue != 0 ? platform::WinErrorFromErrno(errnoValue) : 1332;  // no account for the id
    ICA_LOG(kLevelError) << "GetUserName failed with error " << error;
    return false;
  }
  if (!name.Assign(found.c_str())) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    ICA_LOG(kLevelError) << "Allocation of " << static_cast<unsigned>(found.size() + 1) << " characters failed";
    return false;
  }
  ICA_LOG(kLevelTrace) << "Current user is " << name.c_str();
  return true;
}

System::Types::CClassPtr<DotQline::CVirtualChannelDll> TryChannelLibrary(const ChannelLibrary& candidate,
                                                                         const std::string& pluginDirectory,
                                                                         ChannelCheck check, const char* userName,
                                                                         DWORD& error) {
  if (candidate.name == nullptr || *candidate.name == '\0') {
    error = ERROR_INVALID_PARAMETER;
    return {};
  }
  System::Types::CBuffer<char> path;
  System::CModuleFinder finder(candidate.name, System::CModuleFinder::Kind::Library);
  if (!finder.Find(path, pluginDirectory)) {
    error = ERROR_FILE_NOT_FOUND;
    return {};
  }
  // nothrow turns an allocation failure into an empty pointer, which is checked just below rather
  // than thrown.
  System::Types::CClassPtr<DotQline::CVirtualChannelDll> library(new (std::nothrow)
                                                                     DotQline::CVirtualChannelDll(path.c_str()));
  if (!library) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    ICA_LOG(kLevelError) << "Allocation of channel instance failed";
    return {};
  }
  if (!library->Load()) {
    error = library->GetLastError();
    return {};
  }
  const int version = library->GetDllVersion();
  ICA_LOG(kLevelTrace) << "Module Version of " << candidate.name << " is " << version;
  // The match must be exact. A library reporting 0x3002 for a candidate listed with 0x3004 is
  // refused with 1638.
  if (version != candidate.version) {
    error = kErrorUnsupportedVersion;
    ICA_LOG(kLevelError) << "This channel version is not supported";
    return {};
  }
  // The trial channel is closed at once; success only shows that it can be opened for this user.
  if (check == ChannelCheck::TrialOpen) {
    void* channel = nullptr;
    if (!library->VirtualChannelOpen(&channel, userName, kPrintChannel)) {
      error = library->CallError();
      ICA_LOG(kLevelError) << "VirtualChannelOpen on " << candidate.name << " failed with error " << error;
      return {};
    }
    ICA_LOG(kLevelTrace) << "VirtualChannelOpen on " << candidate.name << " successful";
    library->VirtualChannelClose(&channel);
    return library;
  }
  DWORD session = 0;
  if (!platform::CurrentSessionId(session)) {
    error = ERROR_NOT_SUPPORTED;
    ICA_LOG(kLevelError) << "GetTokenInformation(TokenSessionId) failed with error " << error;
    return {};
  }
  char* buffer = nullptr;
  unsigned bytes = 0;
  if (!library->VirtualChannelQuerySessionInformation(session, kClassClientProtocolType, &buffer, &bytes)) {
    error = library->CallError();
    ICA_LOG(kLevelError) << "VirtualChannelQuerySessionInformation(WTSClientProtocolType) failed with error "
                         << error;
    return {};
  }
  long type = -1;
  // The answer may be 2 or 4 bytes wide, and memcpy reads it without any alignment need. An
  // all-ones 4-byte value counts as no answer, and any other size leaves -1. A 2-byte answer of 2
  // gives type 2, and the library is kept.
  if (buffer != nullptr && bytes == 2) {
    std::uint16_t v = 0;
    std::memcpy(&v, buffer, 2);
    type = v;
  } else if (buffer != nullptr && bytes == 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, buffer, 4);
    type = static_cast<long>(v) == 0xFFFFFFFFl ? -1 : static_cast<long>(v);
  }
  // The buffer is freed before the decision, so the rejecting branch below does not leave the
  // library's buffer behind.
  if (buffer != nullptr) library->VirtualChannelFreeMemory(buffer);
  // 0: the console, no remote session.
  if (type == 0 || type == -1) {
    error = ERROR_NOT_SUPPORTED;
    return {};
  }
  return library;
}

}  // namespace Quorvane::VirtualChannel
