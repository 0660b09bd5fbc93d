// The calling thread's capabilities in tests: whether one is in a set, and taking one away.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/system/Capabilities.h"

namespace captest {

inline bool InEffectiveSet(const char* name) {
  platform::CapabilitySets sets;
  int error = 0;
  return platform::GetThreadCapabilities(sets, error) && (sets.effective >> platform::CapabilityFromName(name)) & 1;
}

inline bool InPermittedSet(const char* name) {
  platform::CapabilitySets sets;
  int error = 0;
  return platform::GetThreadCapabilities(sets, error) && (sets.permitted >> platform::CapabilityFromName(name)) & 1;
}

// Takes `name` out of the calling thread's permitted and effective sets, for good.
inline void DropFromThread(const char* name) {
  const int capability = platform::CapabilityFromName(name);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[capability / 32].permitted &= ~(1u << (capability % 32));
  data[capability / 32].effective &= ~(1u << (capability % 32));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// Moves the calling thread into a network namespace of its own, whose first unprivileged port is
// `firstUnprivilegedPort` (net.ipv4.ip_unprivileged_port_start); the namespace ends with the
// thread. False when this machine does not let the test make one (it needs root).
inline bool EnterPrivateNetwork(unsigned firstUnprivilegedPort) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << firstUnprivilegedPort;
  return platform::FirstUnprivilegedPort() == firstUnprivilegedPort;
}

}  // namespace captest
