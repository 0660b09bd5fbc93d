// The calling thread's Linux capabilities, by name.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Binding a TCP port below the first unprivileged port.
constexpr const char kNetBindServiceCapability[] = "cap_net_bind_service";
// The first port that needs no capability to be bound, as the kernel sets it for the calling
// thread's network namespace (net.ipv4.ip_unprivileged_port_start; 1024 unless changed, 1024 when
// it cannot be read).
unsigned FirstUnprivilegedPort();

// The capability's number for its name ("cap_net_admin" or "CAP_NET_ADMIN"); -1 when unknown.
int CapabilityFromName(const std::string& name);

struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
};

// The calling thread's sets; false with errno in `error`.
bool GetThreadCapabilities(CapabilitySets& sets, int& error);
// Switches one capability of the calling thread's effective set on or off; false with errno.
bool SetThreadCapability(int capability, bool on, int& error);

}  // namespace platform
