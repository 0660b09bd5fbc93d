// The client streams besides the in-process one, made for the stream choice; the session-in-
// session streams look for their channel libraries in `pluginDirectory` first.
#pragma once

#include <memory>
#include <string>

#include "ica_plugin/streams/ClientStream.h"

namespace Quorvane::VirtualChannel {

std::unique_ptr<CClientStream> MakeOtherStream(int kind, const std::string& pluginDirectory);

}  // namespace Quorvane::VirtualChannel
