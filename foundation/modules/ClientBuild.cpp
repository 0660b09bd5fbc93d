/*
 * Holds the build kind in a process-wide atomic and, each time it is set, passes the matching
 * client specifier to the module-version record.
 */
#include "foundation/modules/ClientBuild.h"

#include <atomic>

#include "foundation/modules/QVModVer.h"

namespace {

// Service until a build calls SetClientBuild.
std::atomic<ClientBuild> g_build{ClientBuild::Service};

}  // namespace

void SetClientBuild(ClientBuild build) {
  g_build = build;
  switch (build) {
    case ClientBuild::Service:
      CQVModVer::SetBuildSpecifier(CLIENTSPEC_TCPIP | CLIENTSPEC_SERVICE);
      break;
    case ClientBuild::Desktop:
      CQVModVer::SetBuildSpecifier(CLIENTSPEC_TCPIP);
      break;
    case ClientBuild::InProcess:
      CQVModVer::SetBuildSpecifier(CLIENTSPEC_VCHANNEL);
      break;
  }
}

ClientBuild GetClientBuild() { return g_build; }
