/*
 * Keeps the installed transport host in an atomic pointer shared across threads.
 */
#include "jobs/transport/TransportHost.h"

#include <atomic>

namespace {
std::atomic<ITransportHost*> g_host{nullptr};
}

ITransportHost* GetTransportHost() { return g_host.load(); }

void SetTransportHost(ITransportHost* host) { g_host.store(host); }
