/*
 * Computes a stamp of the printer list and merges printer entries between processes.
 * PrinterListStamp hashes the records, sorted by ID, together with the default printer into 16 hex
 * digits, so the same list in any order gets the same stamp. StorableEntries keeps the stored
 * fields of non-virtual records, keyed by ID. MergeOntoStored applies this process's changes, from
 * base to mine, onto what is stored now. Fields this process did not change keep the stored
 * values.
 */
#include "printers/list/PrinterListSync.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

namespace {

// 64-bit FNV-1a over length-prefixed fields, so that no two field sequences read alike.
class StampHash {
 public:
  // Because of the length prefix, ("ab","c") and ("a","bc") hash differently: the prefixes are 2
  // then 1 versus 1 then 2.
  void Add(const std::string& field) {
    AddNumber(field.size());
    for (unsigned char c : field) Byte(c);
  }
  void AddNumber(std::uint64_t n) {
    // Always eight bytes, low byte first, so a number hashes the same whatever its source width.
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(n >> (8 * i)));
  }
  std::string Text() const {
    char text[17];
    // Sixteen zero-padded hex digits plus the NUL fill the 17-byte buffer exactly.
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(m_hash));
    return text;
  }

 private:
  void Byte(unsigned char c) {
    m_hash ^= c;
    m_hash *= 0x100000001b3ULL;
  }
  std::uint64_t m_hash = 0xcbf29ce484222325ULL;
};

bool SameEntry(const CPrinterInfo& a, const CPrinterInfo& b) {
  return a.m_strName == b.m_strName && (a.m_bEnabled != 0) == (b.m_bEnabled != 0) && a.m_strClass == b.m_strClass &&
         a.m_strDriver == b.m_strDriver;
}

}  // namespace

std::string PrinterListStamp(const std::vector<const CPrinterInfo*>& printers, const std::string& defaultPrinter) {
  std::vector<const CPrinterInfo*> sorted;
  for (const CPrinterInfo* record : printers) {
    if (record != nullptr) sorted.push_back(record);
  }
  // Sorting by ID makes the stamp independent of input order.
  std::sort(sorted.begin(), sorted.end(), [](const CPrinterInfo* a, const CPrinterInfo* b) { return a->m_nID < b->m_nID; });
  StampHash hash;
  hash.AddNumber(sorted.size());
  for (const CPrinterInfo* r : sorted) {
    hash.AddNumber(static_cast<std::uint32_t>(r->m_nID));
    hash.Add(r->m_strName);
    hash.AddNumber(r->m_bEnabled != 0 ? 1 : 0);
    hash.Add(r->m_strClass);
    hash.Add(r->m_strDriver);
    hash.Add(r->m_strParam);
    hash.AddNumber(r->m_bVirtual != 0 ? 1 : 0);
  }
  // Hashed last, so a change of the default printer alone changes the stamp.
  hash.Add(defaultPrinter);
  return hash.Text();
}

StoredEntries StorableEntries(const std::vector<const CPrinterInfo*>& printers) {
  StoredEntries entries;
  for (const CPrinterInfo* record : printers) {
    // Only ID, name, enablement, class and driver are kept; other fields keep their defaults. A
    // repeated ID overwrites the earlier entry's fields.
    if (record == nullptr || record->m_bVirtual) continue;
    CPrinterInfo& entry = entries[record->m_nID];
    entry.m_nID = record->m_nID;
    entry.m_strName = record->m_strName;
    entry.m_bEnabled = record->m_bEnabled != 0 ? TRUE : FALSE;
    entry.m_strClass = record->m_strClass;
    entry.m_strDriver = record->m_strDriver;
  }
  return entries;
}

StoredEntries MergeOntoStored(const StoredEntries& stored, const StoredEntries& base, const StoredEntries& mine) {
  // Starts from what is stored now. IDs in neither base nor mine are left exactly as stored.
  StoredEntries merged = stored;
  std::set<int> ids;
  for (const auto& [id, entry] : base) ids.insert(id);
  for (const auto& [id, entry] : mine) ids.insert(id);
  for (const int id : ids) {
    const auto was = base.find(id);
    const auto now = mine.find(id);
    if (now == mine.end()) {
      if (was != base.end()) merged.erase(id);  // removed here
      continue;
    }
    if (was == base.end()) {
      merged[id] = now->second;  // added here
      continue;
    }
    const CPrinterInfo& before = was->second;
    const CPrinterInfo& after = now->second;
    const auto there = merged.find(id);
    if (there == merged.end()) {
      // Removed by another process: it stays removed unless this one changed it meanwhile.
      if (!SameEntry(before, after)) merged[id] = after;
      continue;
    }
    CPrinterInfo& entry = there->second;
    // Field by field, only what this process changed overwrites the stored entry. For example,
    // base enabled 1 and mine enabled 0 give enabled 0, while a class changed by another process
    // stays.
    if (after.m_strName != before.m_strName) entry.m_strName = after.m_strName;
    if ((after.m_bEnabled != 0) != (before.m_bEnabled != 0)) entry.m_bEnabled = after.m_bEnabled;
    if (after.m_strClass != before.m_strClass) entry.m_strClass = after.m_strClass;
    if (after.m_strDriver != before.m_strDriver) entry.m_strDriver = after.m_strDriver;
  }
  return merged;
}
