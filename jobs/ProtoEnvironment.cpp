/*
 * Keeps one protocol environment for the whole process, made on first use; setting it copies the
 * given value over it.
 */
#include "jobs/ProtoEnvironment.h"

#include "jobs/ProtoTls.h"

namespace {
CProtoEnvironment& Environment() {
  static CProtoEnvironment environment;
  return environment;
}
}  // namespace

void SetProtoEnvironment(const CProtoEnvironment& environment) { Environment() = environment; }

const CProtoEnvironment& GetProtoEnvironment() { return Environment(); }
