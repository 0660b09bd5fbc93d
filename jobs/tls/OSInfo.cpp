/*
 * Sorts a system version into a small type code and decides whether the library inside mstsc.exe
 * must refuse TLS. FromSystem classifies a default record, so with major 0 it logs type 7.
 */
#include "jobs/tls/OSInfo.h"

#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace {

const char* const kModule = "QVClntSSL";

}  // namespace

COSInfo COSInfo::FromSystem() {
  COSInfo info;
  info.Classify();
  LogMessage(LOG_INFO, kModule, "OperatingSystem Version=%u.%u.%u.", info.major, info.minor, info.build);
  LogMessage(LOG_INFO, kModule, "OperatingSystem Type=%i.", info.type);
  LogMessage(LOG_INFO, kModule, "OperatingSystem Architecture=%i.", info.architecture);
  return info;
}

void COSInfo::Classify() {
  // Any major other than 5 or 6, and any 5.x above minor 2, stays 7; for example 5.2 workstation
  // x64 gives 1, and 6.1 server gives 6.
  type = 7;
  if (major == 5) {
    if (minor == 0) type = 0;
    else if (minor == 1) type = 1;
    else if (minor == 2) type = workstation && x64 ? 1 : 2;
  } else if (major == 6) {
    if (minor == 0) type = workstation ? 3 : 4;
    else if (minor == 1) type = workstation ? 5 : 6;
    else type = 6;
  }
}

bool RejectsTlsInHost(const std::string& hostPath, const COSInfo& os) {
  if (hostPath.empty()) {
    LogMessage(LOG_ERROR, kModule, "GetModuleFileName failed with error %u.", 2u);
    return true;
  }
  // Only the part after the last '/' is compared, and a path without a slash is compared whole.
  const std::size_t slash = hostPath.rfind('/');
  const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  if (!platform::EqualsNoCaseAscii(name, "mstsc.exe")) return false;
  LogMessage(LOG_INFO, kModule, "Running as plugin of mstsc.exe.");
  // Types 1 to 4 are refused; 0 and 5 to 7 pass.
  if (os.type >= 1 && os.type <= 4) {
    LogMessage(LOG_ERROR, kModule, "Running on Windows Vista or Server 2008 -> reject SSL.");
    return true;
  }
  return false;
}
