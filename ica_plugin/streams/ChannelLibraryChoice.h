// Finding the outer session's channel library for the session-in-session streams: the three
// libraries in their order, each with the interface version it must report, and the checks that
// make one usable.
#pragma once

#include <string>

#include "ica_plugin/bindings/VirtualChannelDll.h"

namespace Quorvane::VirtualChannel {

struct ChannelLibrary {
  const char* name;
  int version;
};
inline constexpr ChannelLibrary kChannelLibraries[] = {
    {"libqvpcoipw32.so", 0x3002}, {"libQVICAW32.so", 0x3004}, {"libQVRDPW32.so", 0x3002}};

constexpr DWORD kErrorUnsupportedVersion = 1638;
constexpr int kClassClientProtocolType = 16;

enum class ChannelCheck {
  TrialOpen,     // the library opens (and closes) the print channel for this user
  ProtocolType,  // the library reports a remote protocol for this session
};

// The library `candidate` beside the plug-in (or installed), loaded and checked; empty with the
// error in `error` when it is not usable.
System::Types::CClassPtr<DotQline::CVirtualChannelDll> TryChannelLibrary(const ChannelLibrary& candidate,
                                                                         const std::string& pluginDirectory,
                                                                         ChannelCheck check, const char* userName,
                                                                         DWORD& error);

// The name of the user this process runs as into `name`; false with the error logged.
bool GetCurrentUserName(System::Types::CBuffer<char>& name, DWORD& error);

}  // namespace Quorvane::VirtualChannel
