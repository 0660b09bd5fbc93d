// COSInfo: the host system's version as the in-process library's TLS check classifies it. On this
// platform no Windows version is there to read, so a record filled by the system stays "anything
// else" (type 7, which refuses nothing); the fields can be set to classify another system.
#pragma once

#include <string>

struct COSInfo {
  // 1 x86, 2 x64, 3 Itanium; 0 unknown.
  int architecture = 0;
  // 0 Windows 2000, 1 XP (also XP x64), 2 Server 2003, 3 Vista, 4 Server 2008, 5 Windows 7,
  // 6 other 6.x, 7 anything else.
  int type = 7;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
  bool workstation = false;
  bool x64 = false;

  // The running system's record, classified and logged.
  static COSInfo FromSystem();
  // Sets `type` from the version fields.
  void Classify();
};

// The TLS check of the library inside a host: inside "mstsc.exe" (any case) on XP, Server 2003,
// Vista or Server 2008 encryption is refused; a host path that cannot be read refuses as well.
// TRUE when TLS must be refused; logs why.
bool RejectsTlsInHost(const std::string& hostPath, const COSInfo& os);
