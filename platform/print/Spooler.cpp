/*
 * Instance returns the spooler set by SetInstance when there is one. Otherwise it returns a
 * CupsSpooler made on first use and kept for the process.
 */
#include "platform/print/Spooler.h"

#include <atomic>

#include "platform/print/CupsSpooler.h"

namespace platform {

namespace {
std::atomic<Spooler*> g_replacement{nullptr};
}  // namespace

Spooler& Spooler::Instance() {
  if (Spooler* replaced = g_replacement.load()) return *replaced;
  static CupsSpooler cups;
  return cups;
}

void Spooler::SetInstance(Spooler* spooler) { g_replacement.store(spooler); }

}  // namespace platform
