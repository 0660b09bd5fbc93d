/*
 * Keeps the process's one protocol environment in a function-local static that Set replaces by
 * copy and Get reads.
 */
#include "jobs/protocol/ProtoEnvironment.h"

#include "jobs/protocol/ProtoTls.h"

namespace {
CProtoEnvironment& Environment() {
  static CProtoEnvironment environment;
  return environment;
}
}  // namespace

void SetProtoEnvironment(const CProtoEnvironment& environment) { Environment() = environment; }

const CProtoEnvironment& GetProtoEnvironment() { return Environment(); }
