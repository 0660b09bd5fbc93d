/*
 * Starts a program detached through the platform layer, with the path as the first argument, and
 * turns a failure's errno into a Windows error kept as the last error.
 */
#include "ica_plugin/system/Process.h"

#include "ica_plugin/log/Logger.h"
#include "platform/system/DetachedProcess.h"
#include "platform/text/WinError.h"

namespace Quorvane::System {
namespace {
constexpr const char* kLogSource = "Process";
}

bool CProcess::Create(const std::string& path, const std::vector<std::string>& arguments) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The program sees its own path as its first argument, followed by the caller's arguments in
  // order.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ICA_LOG(kLevelTrace) << "Creating process: \"" << path << "\"";
  int error = 0;
  if (!platform::StartDetachedProgram(argv, error)) {
    SetLastError(platform::WinErrorFromErrno(error));
    ICA_LOG(kLevelError) << "CreateProcess failed with error " << GetLastError() << " (" << path << ")";
    return false;
  }
  return true;
}

}  // namespace Quorvane::System
