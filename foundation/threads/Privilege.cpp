/*
 * Maps the privilege-style interface of CPrivilege onto thread capabilities through the platform
 * layer. The constructor only checks that the thread's capability sets can be read, and Set reads
 * them again on each call, so it sees changes made elsewhere. Set finds the capability number from
 * its name, refuses to switch on one outside the permitted set, and asks the platform for a change
 * only when the effective bit differs.
 */
#include "foundation/threads/Privilege.h"

#include "foundation/log/DebugLog.h"
#include "platform/system/Capabilities.h"

namespace {
constexpr const char* kModule = "Privilege";
// The errors the callers know: no such privilege, not all privileges assigned.
constexpr UINT kNoSuchPrivilege = 1313;
constexpr UINT kNotAllAssigned = 1300;
}  // namespace

CPrivilege::CPrivilege(bool processToken) {
  platform::CapabilitySets sets;
  int error = 0;
  // Records only whether the sets could be read at construction; without that, Set fails at once.
  m_bOpen = platform::GetThreadCapabilities(sets, error);
  if (!m_bOpen) {
    SetLastError(static_cast<UINT>(error));
    LogMessage(LOG_ERROR, kModule,
               processToken ? "OpenProcessToken failed with error %u." : "OpenThreadToken failed with error %u.",
               static_cast<unsigned>(error));
  }
}

bool CPrivilege::Set(const std::string& name, bool enable) {
  if (name.empty() || !m_bOpen) {
    return false;
  }
  const int capability = platform::CapabilityFromName(name);
  if (capability < 0) {
    SetLastError(kNoSuchPrivilege);
    LogMessage(LOG_ERROR, kModule, "LookupPrivilegeValue(%s) failed with error %u.", name.c_str(), kNoSuchPrivilege);
    return false;
  }
  platform::CapabilitySets sets;
  int error = 0;
  if (!platform::GetThreadCapabilities(sets, error)) {
    SetLastError(static_cast<UINT>(error));
    LogMessage(LOG_ERROR, kModule, "AdjustTokenPrivileges(%s) failed with error %u.", name.c_str(),
               static_cast<unsigned>(error));
    return false;
  }
  // The capability number is a bit position in the 64-bit sets, so capability 10 is the bit 0x400.
  const std::uint64_t bit = std::uint64_t{1} << capability;
  if (enable && (sets.permitted & bit) == 0) {
    SetLastError(kNotAllAssigned);
    LogMessage(LOG_ERROR, kModule, "The process/thread token does not have the privilege '%s'.", name.c_str());
    return false;
  }
  // A set that already is as asked is left alone: a service whose system-call filter refuses
  // changes to it still starts.
  if (((sets.effective & bit) != 0) != enable && !platform::SetThreadCapability(capability, enable, error)) {
    SetLastError(static_cast<UINT>(error));
    LogMessage(LOG_ERROR, kModule, "AdjustTokenPrivileges(%s) failed with error %u.", name.c_str(),
               static_cast<unsigned>(error));
    return false;
  }
  // Success clears the last error, so a caller never sees a stale code.
  SetLastError(0);
  return true;
}
