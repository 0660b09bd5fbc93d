/*
 * Turns a stream kind into a new client stream. The two session-in-session kinds take the plug-in
 * directory, and the program kind takes nothing.
 */
#include "ica_plugin/driver/StreamKinds.h"

#include "ica_plugin/driver/VirtualDriver.h"
#include "ica_plugin/streams/ClientStreamExe.h"
#include "ica_plugin/streams/ClientStreamVc.h"
#include "ica_plugin/streams/ClientStreamVd.h"

namespace Quorvane::VirtualChannel {

std::unique_ptr<CClientStream> MakeOtherStream(int kind, const std::string& pluginDirectory) {
  switch (kind) {
    case CVirtualDriver::kStreamExe:
      return std::make_unique<CClientStreamExe>();
    case CVirtualDriver::kStreamVc:
      return std::make_unique<CClientStreamVc>(pluginDirectory);
    case CVirtualDriver::kStreamVd:
      return std::make_unique<CClientStreamVd>(pluginDirectory);
    // Any other kind gives null, including the in-process one, which CVirtualDriver::MakeStream
    // makes itself. CreateClientStreams treats null as a failed allocation.
    default:
      return nullptr;
  }
}

}  // namespace Quorvane::VirtualChannel
