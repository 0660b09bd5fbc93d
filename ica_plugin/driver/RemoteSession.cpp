#include "ica_plugin/driver/RemoteSession.h"

#include "ica_plugin/log/Logger.h"

namespace Quorvane::VirtualChannel {
namespace {
constexpr const char* kLogSource = "QuClntVD";
}

bool IsRunningInRemoteSession(const std::string&) {
  ICA_LOG(kLevelTrace) << "Running in local console";
  return false;
}

}  // namespace Quorvane::VirtualChannel
