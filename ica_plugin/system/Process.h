// CProcess: starts a program by its absolute path, detached: its own session, standard streams
// on /dev/null, never this process's child to wait for. The program keeps running on its own.
#pragma once

#include <string>
#include <vector>

#include "ica_plugin/system/Synchronization.h"

namespace Quorvane::System {

class CProcess : public Types::CErrorHandler {
 public:
  // False with the Windows error code (87 for an empty path).
  bool Create(const std::string& path, const std::vector<std::string>& arguments = {});
};

}  // namespace Quorvane::System
