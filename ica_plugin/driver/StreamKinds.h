// The client streams besides the in-process one, made for the stream choice.
#pragma once

#include <memory>

#include "ica_plugin/streams/ClientStream.h"

namespace Quorvane::VirtualChannel {

std::unique_ptr<CClientStream> MakeOtherStream(int kind);

}  // namespace Quorvane::VirtualChannel
