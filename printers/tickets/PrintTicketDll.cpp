/*
 * Locates the print-ticket library once and reads three data files named after its path: a text
 * file with its file version, a four-byte database version and the database resource. ReadData is
 * the one reader and bounds each file by a byte limit. GetFileVersion, GetDbVersion and LoadDbText
 * each call Load first, so any of them may be called first. LoadDbText reads the database version
 * before the data, so a database newer than kMaxDatabaseVersion is never decoded.
 */
#include "printers/tickets/PrintTicketDll.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "foundation/modules/ModuleFinder.h"
#include "foundation/modules/QVModVer.h"
#include "platform/system/File.h"
#include "printers/tickets/DbResource.h"
#include "printers/tickets/DecodeText.h"

namespace {

constexpr const char* kVersionSuffix = ".XML_VERSION";
constexpr const char* kDataSuffix = ".XML_DATA";
constexpr const char* kFileVersionSuffix = ".version";

}  // namespace

CPrintTicketDll::CPrintTicketDll(HMODULE ownModule) : m_module(ownModule) {}

bool CPrintTicketDll::Load() {
  // A non-empty path means the library was located before; a failed search leaves it empty, so the
  // next call searches again.
  if (!m_path.empty()) {
    return true;
  }
  CModuleFinder::Find(PRINT_TICKET_LIBRARY, m_path, m_module);
  if (m_path.empty()) {
    // Find reports no error code here, so ENOENT stands for "not found" in the log.
    LogMessage(LOG_ERROR, nullptr, "could not load '%s'. Error %d", PRINT_TICKET_LIBRARY, ENOENT);
    return false;
  }
  return true;
}

bool CPrintTicketDll::ReadData(const char* suffix, std::size_t limit, std::string& out, int& error) const {
  out.clear();
  platform::File file = platform::File::Open(m_path + suffix, platform::File::Mode::Read);
  if (!file) {
    error = file.Error();
    return false;
  }
  if (!file.ReadAll(out, limit) ) {
    error = file.Error();
    return false;
  }
  // A file longer than `limit` is refused with EFBIG rather than cut short.
  if (out.size() > limit) {
    error = EFBIG;
    return false;
  }
  return true;
}

bool CPrintTicketDll::GetFileVersion(DWORD& ms, DWORD& ls) {
  ms = ls = 0;
  if (!Load()) {
    return false;
  }
  std::string text;
  int error = 0;
  if (!ReadData(kFileVersionSuffix, 64, text, error)) {
    LogMessage(LOG_ERROR, nullptr, "Could not create versionInfo (%s%s: error %d)", m_path.c_str(), kFileVersionSuffix,
               error);
    return false;
  }
  // Keeps the first line only: with no newline, find returns npos, min yields the size and erase
  // removes nothing.
  text.erase(std::min(text.size(), text.find('\n')));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  unsigned parts[4];
  if (text.empty() || !ParseVersionString(text, parts)) {
    LogMessage(LOG_ERROR, nullptr, "Could not create versionInfo (%s%s holds no version)", m_path.c_str(),
               kFileVersionSuffix);
    return false;
  }
  // Each part is cut to 16 bits and the parts are paired: parts {1, 2, 3, 4} give ms 0x00010002
  // and ls 0x00030004.
  ms = (parts[0] & 0xFFFF) << 16 | (parts[1] & 0xFFFF);
  ls = (parts[2] & 0xFFFF) << 16 | (parts[3] & 0xFFFF);
  return true;
}

bool CPrintTicketDll::GetDbVersion(DWORD& version) {
  version = 0xFFFFFFFF;
  if (!Load()) {
    return false;
  }
  std::string bytes;
  int error = 0;
  if (!ReadData(kVersionSuffix, 16, bytes, error)) {
    LogMessage(LOG_ERROR, nullptr, "Could not find version resource for DB. Error: %d", error);
    return false;
  }
  // Reading up to 16 bytes lets a wrong-sized file be reported with its size; only exactly four
  // bytes form a version.
  if (bytes.size() != 4) {
    LogMessage(LOG_ERROR, nullptr, "version resource has wrong size: %d", static_cast<int>(bytes.size()));
    return false;
  }
  version = ReadLe32(reinterpret_cast<const unsigned char*>(bytes.data()));
  return true;
}

std::string CPrintTicketDll::LoadDbText() {
  if (!Load()) {
    return {};
  }
  DWORD version = 0;
  if (!GetDbVersion(version)) {
    LogMessage(LOG_ERROR, nullptr, "Could not read version of DLL.");
    return {};
  }
  if (version > kMaxDatabaseVersion) {
    LogMessage(LOG_ERROR, nullptr, "Version of DLL is higher than expected. DLL not used.");
    return {};
  }
  std::string resource;
  int error = 0;
  // The limit allows four bytes more than the database itself, for the leading flags word.
  if (!ReadData(kDataSuffix, kMaxDatabaseBytes + 4, resource, error)) {
    LogMessage(LOG_ERROR, nullptr, "Could not find resource for DB. Error: %d", error);
    return {};
  }
  if (resource.size() < 4) {
    LogMessage(LOG_ERROR, nullptr, "Could not load resource for DB. Error: %d", EINVAL);
    return {};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(resource.data());
  // The first four bytes are flags for DecodeDbResource, which gets the rest without them.
  const std::uint32_t flags = ReadLe32(p);
  std::vector<unsigned char> plain;
  if (!DecodeDbResource(flags, p + 4, resource.size() - 4, plain)) {
    return {};
  }
  std::string text;
  // DecodeText turns the decoded bytes into the text the caller gets; a failure in either decode
  // step returns an empty string.
  if (!DecodeText(plain.data(), plain.size(), text)) {
    return {};
  }
  LogMessage(LOG_INFO, nullptr, "Print ticket XML loaded from DLL.");
  return text;
}
