#include "ica_plugin/driver/StreamKinds.h"

namespace Quorvane::VirtualChannel {

std::unique_ptr<CClientStream> MakeOtherStream(int) { return nullptr; }

}  // namespace Quorvane::VirtualChannel
