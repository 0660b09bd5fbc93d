// CPrinterSettingIter: the stored printer entries of the client's settings key, as an iterator
// and as their writer. Per printer ID N: "PName_N" = "name,1|0", "PType_N" = "class,driver",
// "PPort_N" = port (read only), "PUsed_N" = high DWORD of the FILETIME of the last save. Besides:
// "PrinterRevision" and the legacy enabled mask "PrintersMask".
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/store/QvRegKey.h"
#include "platform/store/Registry.h"
#include "printers/list/BaseIter.h"
#include "printers/list/PrinterInfo.h"

class CPrinterSettingIter : public CBaseIter<CPrinterInfo> {
 public:
  static constexpr const char* kMachineKey = "Software\\Quorvane\\Client";
  static constexpr const char* kUserKey = "Software\\AppDataLow\\Software\\Quorvane\\Client";

  CPrinterSettingIter();
  ~CPrinterSettingIter() override;
  CPrinterSettingIter(const CPrinterSettingIter&) = delete;
  CPrinterSettingIter& operator=(const CPrinterSettingIter&) = delete;

  // Opens the store for reading or writing. The machine key is used only when this process may
  // write it and its "HKCU" value is not 1; otherwise the user key (created when missing) is used
  // for reading and writing alike, so that what is saved is what is read back. When the user key
  // is out of reach (and not asked for alone), the machine key serves after all.
  BOOL OpenKey(BOOL write, BOOL userKeyOnly);
  void CloseKey();

  BOOL Init() override;
  BOOL IsValid() override { return m_key.IsValid() ? TRUE : FALSE; }
  // The next stored printer at or after the index. Entries whose value name carries no usable ID
  // (0, negative, too large, not a number) are skipped.
  BOOL Get(CPrinterInfo* record) override;

  BOOL Save(const CPrinterInfo* record);
  // Saves every non-virtual record; an empty list succeeds without opening the store. The value
  // names written are added to `written` when given.
  BOOL SaveAll(const std::vector<const CPrinterInfo*>& records,
               std::set<std::string>* written = nullptr);
  BOOL Load(CPrinterInfo* record);
  BOOL Delete(int id);
  // Removes every printer value ("PName_", "PType_", "PPort_", "PUsed_") except those named in
  // `keep`. Does nothing with the "CachePrinterIDs" flag set. FALSE when a deletion failed.
  BOOL DeleteAll(BOOL userKeyOnly, const std::set<std::string>* keep = nullptr);

  // Writes the records and removes every other printer value (DeleteAll's rule) in one
  // transaction of the store: all of it or nothing.
  BOOL ReplaceAll(const std::vector<const CPrinterInfo*>& records);
  // The same inside a transaction the caller holds (InTransaction).
  BOOL ReplaceAllInTransaction(const std::vector<const CPrinterInfo*>& records);
  // Runs `work` in one transaction of the store: other processes wait meanwhile, and see all of
  // its writes or (when it returns false, or the commit fails) none. FALSE when the store cannot
  // be locked or the work failed.
  BOOL InTransaction(const std::function<bool()>& work);

  int GetPersistentRevision();
  BOOL SetPersistentRevision(int revision);

  // The revision with what the servers saw under it, and the count of the entries' writes.
  struct RevisionState {
    DWORD revision = 0;
    std::string stamp;  // empty: written before stamps were kept
    DWORD writes = 0;
  };
  RevisionState GetRevisionState();
  BOOL SetRevisionState(const RevisionState& state);

  void SetCachePrinterIds(BOOL on) { m_bCachePrinterIds = on; }

 private:
  BOOL m_bCachePrinterIds = FALSE;
  CQvRegKey m_key;
  UINT m_nameCounter = 0;
  DWORD m_mask = 0;
};
