// Whether the ICA client runs inside a remote session (PCoIP, ICA or RDP), asked of the session
// libraries found beside the plug-in or installed.
#pragma once

#include <string>

namespace Quorvane::VirtualChannel {

bool IsRunningInRemoteSession(const std::string& pluginDirectory);

}  // namespace Quorvane::VirtualChannel
