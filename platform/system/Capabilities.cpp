/*
 * Reads and changes the calling thread's capability sets through the raw capget and capset system
 * calls with the version-3 header, whose two 32-bit data words per set hold capabilities 0 to 31
 * and 32 to 63. Names map to numbers by their position in a table, and the unprivileged port start
 * is read from procfs at each call.
 */
#include "platform/system/Capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

// Position is the capability number, in the kernel's order from cap_chown (0) to
// cap_checkpoint_restore (40), so entries must never be reordered.
constexpr const char* kNames[] = {
    "cap_chown",           "cap_dac_override",   "cap_dac_read_search", "cap_fowner",
    "cap_fsetid",          "cap_kill",           "cap_setgid",          "cap_setuid",
    "cap_setpcap",         "cap_linux_immutable", "cap_net_bind_service", "cap_net_broadcast",
    "cap_net_admin",       "cap_net_raw",        "cap_ipc_lock",        "cap_ipc_owner",
    "cap_sys_module",      "cap_sys_rawio",      "cap_sys_chroot",      "cap_sys_ptrace",
    "cap_sys_pacct",       "cap_sys_admin",      "cap_sys_boot",        "cap_sys_nice",
    "cap_sys_resource",    "cap_sys_time",       "cap_sys_tty_config",  "cap_mknod",
    "cap_lease",           "cap_audit_write",    "cap_audit_control",   "cap_setfcap",
    "cap_mac_override",    "cap_mac_admin",      "cap_syslog",          "cap_wake_alarm",
    "cap_block_suspend",   "cap_audit_read",     "cap_perfmon",         "cap_bpf",
    "cap_checkpoint_restore",
};

bool Read(__user_cap_data_struct (&data)[2], int& error) {
  // Pid 0 in the header names the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (syscall(SYS_capget, &header, data) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace

int CapabilityFromName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i) {
    if (lower == kNames[i]) return i;
  }
  return -1;
}

bool GetThreadCapabilities(CapabilitySets& sets, int& error) {
  __user_cap_data_struct data[2] = {};
  if (!Read(data, error)) return false;
  auto join = [](std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint64_t>(low) | (static_cast<std::uint64_t>(high) << 32);
  };
  // Word 0 gives the low 32 bits and word 1 the high: capability 33 is bit 1 of data[1] and
  // becomes bit 33 of the result.
  sets.effective = join(data[0].effective, data[1].effective);
  sets.permitted = join(data[0].permitted, data[1].permitted);
  sets.inheritable = join(data[0].inheritable, data[1].inheritable);
  return true;
}

unsigned FirstUnprivilegedPort() {
  unsigned port = 1024;
  // Read afresh each time: the namespace's setting may change while the program runs.
  if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re")) {
    if (std::fscanf(file, "%u", &port) != 1) port = 1024;
    std::fclose(file);
  }
  return port;
}

bool SetThreadCapability(int capability, bool on, int& error) {
  if (capability < 0 || capability >= 64) {
    error = EINVAL;
    return false;
  }
  __user_cap_data_struct data[2] = {};
  // All three sets are read first because capset writes all of them; only the effective bit
  // changes, and the kernel refuses (EPERM) to raise one that is not in the permitted set.
  if (!Read(data, error)) return false;
  const std::uint32_t bit = 1u << (capability % 32);
  std::uint32_t& effective = data[capability / 32].effective;
  effective = on ? (effective | bit) : (effective & ~bit);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (syscall(SYS_capset, &header, data) != 0) {
    error = errno;
    return false;
  }
  return true;
}

}  // namespace platform
