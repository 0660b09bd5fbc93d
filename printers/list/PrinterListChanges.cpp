// How the printer list follows the print system while it runs: the observers' reports of added,
// deleted and changed printers, and drivers that change under a listed printer.
#include <new>
#include <optional>
#include <string>

#include "foundation/log/DebugLog.h"
#include "platform/print/PrintStatus.h"
#include "platform/print/SharedPrinterRead.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterSettingIter.h"

namespace {
constexpr const char* kModule = "PrinterList";

// One printer's driver, read from the print system before the configuration and list locks are
// taken and kept for this thread while the scope lasts: CheckDriverChange under the locks takes
// it instead of asking the print system there.
class CDriverReadAhead {
 public:
  // Asks the print system for the driver here, before the caller takes any lock. The scope then
  // pushes itself onto this thread's stack of read-aheads, and m_outer keeps the enclosing one.
  CDriverReadAhead(CPrinterList& list, const char* name)
      : m_list(list), m_name(name != nullptr ? name : ""), m_outer(t_innermost) {
    m_read = list.GetPrinterDriverDirectly(name, m_driver);
    t_innermost = this;
  }
  // Pops this scope off the stack. Since these objects live on the stack, they are destroyed in
  // reverse order of creation on the thread that made them, so the chain stays intact.
  ~CDriverReadAhead() { t_innermost = m_outer; }
  CDriverReadAhead(const CDriverReadAhead&) = delete;
  CDriverReadAhead& operator=(const CDriverReadAhead&) = delete;

  // The answer kept on this thread for `name` of `list`, or null.
  static const CDriverReadAhead* Find(const CPrinterList& list, const char* name) {
    // Walks from the innermost scope outwards, so the nearest read for the same list and name
    // wins. A null name never matches, and a scope made with a null name holds "" as its name.
    for (const CDriverReadAhead* scope = t_innermost; scope != nullptr; scope = scope->m_outer) {
      if (&scope->m_list == &list && name != nullptr && scope->m_name == name) return scope;
    }
    return nullptr;
  }
  // Returns the result of the read made in the constructor; when that read failed, `driver` gets
  // whatever the read left in m_driver.
  BOOL Answer(std::string& driver) const {
    driver = m_driver;
    return m_read;
  }

 private:
  static thread_local CDriverReadAhead* t_innermost;

  const CPrinterList& m_list;
  const std::string m_name;
  CDriverReadAhead* const m_outer;
  BOOL m_read = FALSE;
  std::string m_driver;
};

thread_local CDriverReadAhead* CDriverReadAhead::t_innermost = nullptr;
}  // namespace

BOOL CPrinterList::StartChangeDetection() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  LogMessage(LOG_INFO, kModule, "Starting change detection...");
  // With both kinds of detection off, the observer is not started and the call counts as a
  // success.
  if (!m_params.ChangeDetectionEnabled && !m_params.AddRemoveDetectionEnabled) {
    LogMessage(LOG_INFO, kModule, "Change detection is disabled.");
    return TRUE;
  }
  std::vector<ShortPrinterInfo> printers;
  // Virtual records (the preview printer) are never handed to the observer; only printers of the
  // print system are followed.
  for (const auto& [id, record] : m_printers) {
    if (!record->m_bVirtual) printers.push_back(ShortPrinterInfo{static_cast<UINT>(id), record->m_strName});
  }
  return m_observer->StartObserver(printers, this, m_params.ChangeDetectionEnabled,
                                   m_params.AddRemoveDetectionEnabled);
}

void CPrinterList::FinishAddOrDelete() {
  // A failed restart is only logged: the revision, the save with broadcast and the window notice
  // still follow, once for the whole batch.
  if (!StartChangeDetection()) {
    LogMessage(LOG_ERROR, kModule, "Restarting change observer failed.");
  }
  IncrementRevision();
  SavePrinterList(TRUE);
  NotifyWindows();
}

void CPrinterList::ReadPrintersForRestart(platform::SharedPrinterRead& scope) {
  // The restart asks for the printers only to follow printers that come and go.
  scope.ReadAhead(GetParameters().AddRemoveDetectionEnabled != 0, false);
}

void CPrinterList::PrinterDeleted(const std::vector<ShortPrinterInfo>& deleted) {
  platform::SharedPrinterRead sharedRead(m_spooler);
  // Reads ahead only when there is something to delete, since an empty report changes nothing.
  if (!deleted.empty()) ReadPrintersForRestart(sharedRead);
  ConfigAndListLock guard(*this);
  // The list may have been shut down, or not yet built, between the report and this lock; then the
  // report is dropped.
  if (!m_bLive) return;
  LogMessage(LOG_INFO, kModule, "PrinterDeleted (Number of printers: %d)", static_cast<int>(deleted.size()));
  if (deleted.empty()) return;
  // Each entry is removed on its own, and the observer restart, revision, save and notice happen
  // once for the batch.
  for (const ShortPrinterInfo& printer : deleted) RemoveReportedPrinter(printer);
  FinishAddOrDelete();
}

void CPrinterList::PrinterAdded(const std::vector<NewPrinterEntry>& added) {
  platform::SharedPrinterRead sharedRead(m_spooler);
  std::optional<std::string> current;
  if (!added.empty()) {
    // The current printer is read now because finding it asks the print system, which must not
    // happen under the locks.
    current = CurrentPrinterForCaching();
    ReadPrintersForRestart(sharedRead);
  }
  ConfigAndListLock guard(*this);
  if (!m_bLive) return;
  LogMessage(LOG_INFO, kModule, "PrinterAdded (Number of printers: %d)", static_cast<int>(added.size()));
  if (added.empty()) return;
  for (const NewPrinterEntry& entry : added) {
    // A printer that cannot be listed ends the report here; FinishAddOrDelete then does not run
    // for this batch.
    if (!AddReportedPrinter(entry, current)) return;
  }
  FinishAddOrDelete();
}

void CPrinterList::PrinterAddedAndDeleted(const std::vector<NewPrinterEntry>& added,
                                          const std::vector<ShortPrinterInfo>& deleted) {
  platform::SharedPrinterRead sharedRead(m_spooler);
  if (!added.empty() || !deleted.empty()) ReadPrintersForRestart(sharedRead);
  ConfigAndListLock guard(*this);
  if (!m_bLive) return;
  LogMessage(LOG_INFO, kModule, "PrinterAddedAndDeleted (Added printers: %d, Deleted printers: %d)",
             static_cast<int>(added.size()), static_cast<int>(deleted.size()));
  if (added.empty() && deleted.empty()) return;
  for (const NewPrinterEntry& entry : added) {
    // No current printer is passed, so only enabled added printers get their properties requested
    // here. Additions come before deletions.
    if (!AddReportedPrinter(entry, std::nullopt)) return;
  }
  for (const ShortPrinterInfo& printer : deleted) RemoveReportedPrinter(printer);
  FinishAddOrDelete();
}

std::optional<std::string> CPrinterList::CurrentPrinterForCaching() {
  if (!GetParameters().CachingEnabled) return std::nullopt;
  std::string name;
  // Yields no value when caching is off or the name cannot be read; the callers' comparisons with
  // listed names then never match.
  if (!GetDefaultPrinterName(name)) return std::nullopt;
  return name;
}

BOOL CPrinterList::AddReportedPrinter(const NewPrinterEntry& entry, const std::optional<std::string>& current) {
  // A name already listed counts as success with nothing added, so a repeated report leaves a
  // single record.
  if (IsInList(entry.name.c_str())) return TRUE;
  auto* record = new (std::nothrow) CPrinterInfo;
  if (record == nullptr) {
    LogMessage(LOG_ERROR, kModule, "No memory for the added printer '%s'.", entry.name.c_str());
    return FALSE;
  }
  BOOL foundCached = FALSE;
  // With "CachePrinterIDs", a free stored ID of this name is reused and foundCached is set; 0
  // means no ID can be had.
  record->m_nID = GetNewPrinterId(entry.name.c_str(), &foundCached);
  if (record->m_nID == 0) {
    LogMessage(LOG_ERROR, kModule, "No printer ID is left for the added printer '%s'.", entry.name.c_str());
    delete record;
    return FALSE;
  }
  record->m_strName = entry.name;
  record->m_strDriver = entry.driver;
  // The configured default state applies unless the stored entry of a reused ID supplies its own.
  record->m_bEnabled = m_params.DefaultPrinterState;
  if (foundCached) {
    // The stored entry of that ID gives the enabled state and the class; the driver is the one
    // the print system has now.
    CPrinterInfo stored;
    stored.m_nID = record->m_nID;
    CPrinterSettingIter store;
    // When the stored entry cannot be loaded, the default state and an empty class remain.
    if (store.Load(&stored)) {
      record->m_bEnabled = stored.m_bEnabled;
      record->m_strClass = stored.m_strClass;
    }
  }
  // The block list is checked before listing, so the listed record already carries the flag the
  // caching check below reads.
  IsBlocked(*record);
  const int id = record->m_nID;
  if (!ListRecord(record)) {
    LogMessage(LOG_ERROR, kModule, "Listing the added printer '%s' failed.", entry.name.c_str());
    return FALSE;
  }
  const CPrinterInfo& listed = *m_printers[id];
  LogMessage(LOG_INFO, kModule, "Adding printer Id=%i Name='%s'.", id, listed.m_strName.c_str());
  if (m_params.CachingEnabled) {
    const bool isDefault = current && *current == listed.m_strName;
    // The properties are requested for an enabled printer, and for a disabled one only when it is
    // the current printer. A failed request is only logged.
    if ((listed.m_bEnabled || isDefault) && !RequestCache(listed)) {
      LogMessage(LOG_ERROR, kModule, "Can't start property request for '%s'", listed.m_strName.c_str());
    }
  }
  return TRUE;
}

void CPrinterList::RemoveReportedPrinter(const ShortPrinterInfo& printer) {
  // The ID and the name must both match, so a report about an ID that now belongs to another
  // printer removes nothing.
  const auto it = m_printers.find(static_cast<int>(printer.id));
  if (it == m_printers.end()) {
    LogMessage(LOG_INFO, kModule, "Printer not in list anymore ('%s').", printer.name.c_str());
    return;
  }
  if (it->second->m_strName != printer.name) {
    LogMessage(LOG_INFO, kModule, "Printer is not the correct one.");
    return;
  }
  LogMessage(LOG_INFO, kModule, "Removing printer Id=%i Name='%s'.", it->first, printer.name.c_str());
  const int id = it->first;
  m_printers.erase(it);
  // The cached properties go with the record, and an override naming this printer is cleared so
  // the current printer falls back to the configured one.
  m_propertyCache.erase(id);
  if (m_strDefaultPrinter == printer.name) m_strDefaultPrinter.clear();
  // IDs below the start ID stay reserved.
  if (id >= m_params.PrinterStartId) m_usedIds.UnmarkId(id);
}

void CPrinterList::PrinterChanged(UINT id, const char* name, const char* newName) {
  if (name == nullptr) return;
  // An empty new name counts as no rename. The driver is read ahead under the name the record will
  // carry, because CheckDriverChange looks it up by record.m_strName after the rename below.
  const bool renamed = newName != nullptr && *newName != '\0';
  // The print system is asked before either lock is taken: a scheduler that is slow to answer
  // holds up this report alone, not every reader of the configuration and the list.
  const CDriverReadAhead driver(*this, renamed ? newName : name);
  const std::optional<std::string> current = CurrentPrinterForCaching();
  ConfigAndListLock guard(*this);
  if (!m_bLive) return;
  LogMessage(LOG_INFO, kModule, "PrinterChanged (PrinterID=%d, PrinterName=%s, NewPrinterName=%s)",
             static_cast<int>(id), name, newName ? newName : "");
  const auto it = m_printers.find(static_cast<int>(id));
  if (it == m_printers.end()) {
    LogMessage(LOG_ERROR, kModule, "Printer not found in list.");
    return;
  }
  CPrinterInfo& record = *it->second;
  if (record.m_strName != name) {
    LogMessage(LOG_ERROR, kModule, "Printer is not the correct one.");
    return;
  }
  // Any change makes the cached properties stale, whether or not the record is recached below.
  record.m_bPropsCached = FALSE;
  if (renamed) record.m_strName = newName;
  // A new driver (on this print system: a new PPD) arrives as a change of the printer, renamed
  // or not.
  CheckDriverChange(record.m_strName.c_str(), record);
  if (renamed) {
    // The override follows the rename. Only a rename is saved here, since a driver change is saved
    // inside CheckDriverChange.
    if (m_strDefaultPrinter == name) m_strDefaultPrinter = newName;
    if (!SavePrinterList(FALSE)) LogMessage(LOG_ERROR, kModule, "Storing printer '%s' failed.", newName);
  }
  // Blocked printers are never recached. The old entry is dropped before the new gather is
  // requested.
  if (m_params.CachingEnabled && !record.m_bBlocked) {
    const bool isDefault = current && *current == record.m_strName;
    if (record.m_bEnabled || isDefault) {
      m_propertyCache.erase(static_cast<int>(id));
      if (!RequestCache(record)) LogMessage(LOG_ERROR, kModule, "Requesting cache update failed!");
    }
  }
  // Only a rename is counted and announced here; a driver change has already been counted by
  // CheckDriverChange.
  if (renamed) {
    IncrementRevision();
    NotifyWindows();
  }
}

BOOL CPrinterList::CheckDriverChange(const char* name, const CPrinterInfo& record) {
  // The mutex is recursive, so callers that already hold the list lock (all the reports above) can
  // call this.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::string driver;
  const CDriverReadAhead* ahead = CDriverReadAhead::Find(*this, name);
  // The answer read ahead on this thread is preferred; without one, the print system is asked
  // here, under whatever locks the caller holds. A failed read leaves the record untouched.
  if (!(ahead != nullptr ? ahead->Answer(driver) : GetPrinterDriverDirectly(name, driver))) return FALSE;
  if (driver == record.m_strDriver) return TRUE;
  LogMessage(LOG_INFO, kModule, "Detected changed driver for printer '%s': new driver '%s'; old driver '%s'", name,
             driver.c_str(), record.m_strDriver.c_str());
  // The record is looked up by ID, so a copy passed in stays as it was, and a printer removed
  // meanwhile is only logged.
  const auto it = m_printers.find(record.m_nID);
  if (it == m_printers.end()) {
    LogMessage(LOG_ERROR, kModule, "Printer not found in list. Driver not updated");
    return TRUE;
  }
  CPrinterInfo& listed = *it->second;
  listed.m_strDriver = driver;
  listed.m_bPropsCached = FALSE;
  m_propertyCache.erase(listed.m_nID);
  // The new driver may be on the "BlockProperties" list or off it, so the flag is worked out
  // again.
  IsBlocked(listed);
  if (!SavePrinterList(FALSE)) LogMessage(LOG_ERROR, kModule, "Storing printer '%s' failed.", name);
  IncrementRevision();
  NotifyWindows();
  return TRUE;
}

BOOL CPrinterList::GetPrinterDriverDirectly(const char* name, std::string& driver) {
  // A null or empty name is refused before the spooler is asked.
  if (name == nullptr || *name == '\0') {
    LogMessage(LOG_ERROR, kModule, "Invalid printer specified for GetPrinterDriverDirectly.");
    return FALSE;
  }
  if (!m_spooler.GetPrinterDriver(name, driver)) {
    const int status = m_spooler.LastErrorStatus();
    // Without an answer there is no status of the print system's: what happened instead.
    const std::string error = m_spooler.LastReadAnswered()
                                  ? "error " + std::to_string(status) + " (" + platform::PrintStatusText(status) + ")"
                                  : m_spooler.LastErrorCode();
    LogMessage(LOG_ERROR, kModule, "OpenPrinter failed for GetPrinterDriverDirectly with %s.", error.c_str());
    LogMessage(LOG_ERROR, kModule, "The print system gave no driver for '%s': %s.", name,
               m_spooler.LastFailureText().c_str());
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Found driver name '%s' for '%s'.", driver.c_str(), name);
  return TRUE;
}

BOOL CPrinterList::StartAdvancedDetection() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Without change detection none of the three observers is started, and the call still succeeds.
  if (!m_params.ChangeDetectionEnabled) return TRUE;
  LogMessage(LOG_INFO, kModule, "Starting advanced printer changes detection...");
  // The observers start in this order. The first one that fails stops the rest from starting,
  // while those already started are left running.
  if (!m_defaultPrinter->Start(this) || !m_preferences->Start(this) || !m_networkPreferences->Start(this)) {
    LogMessage(LOG_ERROR, kModule, "Starting the default printer or printer option observers failed.");
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Advanced printer changes detection started.");
  return TRUE;
}

void CPrinterList::DefaultPrinterChanged(const char* oldName, const char* newName) {
  if (oldName == nullptr || newName == nullptr) return;
  // The current printer (which may be the print system's default printer) is read before either
  // lock is taken, for the entry dropped here and for the check of an empty new name.
  platform::SharedPrinterRead answers(m_spooler);
  ReadAhead(answers, PrintSystemWork::DefaultCheck);
  const std::optional<std::string> current = CurrentPrinterForCaching();
  ConfigAndListLock guard(*this);
  if (!m_bLive) return;
  LogMessage(LOG_INFO, kModule, "DefaultPrinterChanged Old='%s' New='%s' Current='%s'", oldName, newName,
             m_strDefaultPrinter.c_str());
  // The print system's default is recorded even while an override is chosen, so CurrentStamp has
  // it once the override goes.
  m_systemDefault = newName;
  if (!m_strDefaultPrinter.empty()) return;  // a chosen printer stays the current one
  if (current) {
    // The entry of the printer that was current when read before the locks is dropped, so it is
    // gathered again.
    if (const int id = FindIdByName(*current); id != 0) m_propertyCache.erase(id);
  }
  // An empty new name makes CheckDefaultPrinterCache use the configured current printer, which the
  // DefaultCheck read-ahead above has already fetched.
  CheckDefaultPrinterCache(newName);
  IncrementRevision();
}

void CPrinterList::PrinterPreferenceChanged(const char* printerName) {
  if (printerName == nullptr) return;
  // The print system is asked before either lock is taken.
  const CDriverReadAhead driver(*this, printerName);
  const std::optional<std::string> current = CurrentPrinterForCaching();
  ConfigAndListLock guard(*this);
  if (!m_bLive) return;
  LogMessage(LOG_INFO, kModule, "PrinterPreferenceChanged for printer '%s'", printerName);
  const int id = FindIdByName(printerName);
  if (id == 0) return;
  // A copy is taken because CheckDriverChange updates the listed record; the copy keeps the name
  // and the enabled state for the checks below.
  const CPrinterInfo copy = *m_printers[id];
  CheckDriverChange(printerName, copy);
  if (!m_params.CachingEnabled) return;
  // The printer is looked up again after CheckDriverChange, which may have saved the list and
  // handed a newer store to the reload handler.
  const auto it = m_printers.find(id);
  if (it == m_printers.end()) {
    LogMessage(LOG_ERROR, kModule, "Printer not found in list. flag for cached properties not updated");
    return;
  }
  it->second->m_bPropsCached = FALSE;
  const bool isCurrent = current && *current == copy.m_strName;
  // Recaching covers enabled printers, the current printer, and the chosen override even when it
  // is disabled.
  if (copy.m_bEnabled || isCurrent || m_strDefaultPrinter == copy.m_strName) {
    m_propertyCache.erase(id);
    if (!RequestCache(*it->second)) LogMessage(LOG_ERROR, kModule, "Restarting change observer failed.");
  }
}
