// The printer list's side of printer properties: answering property requests from the cache or by
// gathering on the spot, the status queries, deciding which printers are cached, enabling and
// disabling printers, and taking finished cache entries.
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/log/DebugLog.h"
#include "printers/list/PrinterList.h"
#include "printers/properties/PrinterProperty.h"
#include "printers/properties/PrinterProps.h"

namespace {

// Module name passed to every log call in this file.
const char kModule[] = "PrinterList";
// Shut-down waits this long for cache workers that still gather.
constexpr DWORD kWorkerShutdownWaitMs = 10000;

}  // namespace

// A request counts as full when it asks for a zipped PPD, or when EmptyProps is 0 and slots 1 to 8
// are all exactly 1. For example, request[3] == 0 makes it partial, so the entry is filtered.
BOOL CPrinterList::IsFullPropsRequest(const PropsRequest& request) {
  if (request.ZippedPpd) {
    return TRUE;
  }
  if (request.EmptyProps != 0) {
    return FALSE;
  }
  for (int i = 1; i <= 8; ++i) {
    if (request[i] != 1) {
      return FALSE;
    }
  }
  return TRUE;
}

// Full requests get the whole entry. Partial ones get CopyFiltered's result, whose failure is
// passed on.
BOOL CPrinterList::DeliverEntry(const CAdvMemFile& entry, CAdvMemFile& out, const PropsRequest& request) {
  if (IsFullPropsRequest(request)) {
    out.CopyFrom(entry);
    return TRUE;
  }
  return CPrinterProperty::CopyFiltered(entry, out, request);
}

// The worker limit is set again from the current params before each request, so a changed
// MaxWorkerThreadCount applies to the next one.
BOOL CPrinterList::RequestCache(const CPrinterInfo& record) {
  m_cacheController.SetMaxWorkers(m_params.MaxWorkerThreadCount);
  return m_cacheController.RequestOne(&record, this);
}

// Only kDefaultPrinterId is replaced. Any other ID passes unchanged, and callers check it
// themselves. FALSE means only that the default printer's ID came back unread.
BOOL CPrinterList::ResolveRequestedId(int& id) {
  if (id != kDefaultPrinterId) {
    return TRUE;
  }
  bool unread = false;
  id = GetDefaultPrinterId(&unread);
  if (unread) {
    // A valid ID whose printer could not be looked up: no verdict on the ID.
    LogMessage(LOG_ERROR, kModule, "The default printer (ID -1) could not be read: %s.",
               m_spooler.LastFailureText().c_str());
    return FALSE;
  }
  return TRUE;
}

// Resolves the ID without the list lock, then under the lock validates it and tries the cache. It
// copies out what gathering needs and releases the lock. It gathers unlocked and relocks only to
// store the result.
BOOL CPrinterList::GetPrinterProps(int id, CAdvMemFile* out, const PropsRequest& request) {
  LogMessage(LOG_INFO, kModule, "GetPrinterProps Id=%i PrinterProps=%lX EmptyProps=%i Comments=%i Color=%i", id,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(out)), request.EmptyProps, request.Comments,
             request.Color);
  if (out == nullptr) {
    return FALSE;
  }
  // The default printer is looked up first: it takes the configuration lock before the list lock.
  if (!ResolveRequestedId(id)) {
    return FALSE;
  }
  std::string name;
  BOOL zipped = FALSE;
  std::string mapperFile;
  // Full gathering by default; virtual or blocked printers are gathered empty.
  PropsRequest gather = PropsRequest::Full();
  {
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    if (!m_usedIds.IsIdSet(id)) {
      LogMessage(LOG_ERROR, kModule, "Invalid printer id specified.");
      return FALSE;
    }
    // Zipped requests skip the cache, because only unzipped, non-empty entries are ever stored
    // (see the store below).
    if (request.ZippedPpd == 0 && m_params.CachingEnabled) {
      const auto cached = m_propertyCache.find(id);
      // A null or zero-length entry counts as a miss and falls through to gathering.
      if (cached != m_propertyCache.end() && cached->second && cached->second->GetLength() > 0) {
        if (!DeliverEntry(*cached->second, *out, request)) {
          return FALSE;
        }
        LogMessage(LOG_INFO, kModule, "Found properties in cache (%d bytes).", static_cast<int>(out->GetLength()));
        return TRUE;
      }
    }
    const auto it = m_printers.find(id);
    if (it == m_printers.end() || it->second.get() == nullptr) {
      LogMessage(LOG_ERROR, kModule, "Invalid printer id specified.");
      return FALSE;
    }
    const CPrinterInfo& record = *it->second.get();
    name = record.m_strName;
    mapperFile = m_params.CustomMapperFile;
    // Zipped when either the printer record or the request asks for it.
    zipped = record.m_bZippedPpd || request.ZippedPpd;
    if (record.m_bVirtual || record.m_bBlocked) {
      gather = PropsRequest::Empty();
    }
  }
  LogMessage(LOG_INFO, kModule, "Have to request printer properties now.");

  // Gathering runs outside the list lock, so other list calls are not held up while the print
  // system answers.
  CPrinterProperty property(m_ticketProvider, mapperFile);
  if (!property.RequestProperties(name, zipped, &gather)) {
    LogMessage(LOG_ERROR, kModule, "Requesting properties for printer '%s' failed.", name.c_str());
    return FALSE;
  }
  const CAdvMemFile& entry = property.GetEntry();
  // Only full, unzipped entries are cached, so any later partial request can be served by
  // filtering one of them.
  if (!zipped && !gather.EmptyProps) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Stored only while the ID still names the printer the entry was gathered for.
    const auto it = m_printers.find(id);
    if (m_params.CachingEnabled && it != m_printers.end() && it->second.get() != nullptr &&
        it->second.get()->m_strName == name) {
      // The entry belongs to the local property object, which ends with this call, so the cache
      // keeps its own copy.
      auto copy = std::make_shared<CAdvMemFile>(1024);
      copy->CopyFrom(entry);
      m_propertyCache[id] = std::move(copy);
    }
  }
  // Delivery comes after storing, so a failed delivery still leaves the entry cached.
  if (!DeliverEntry(entry, *out, request)) {
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Return requested properties (%d bytes).", static_cast<int>(out->GetLength()));
  return TRUE;
}

BOOL CPrinterList::GetPrinterStatusLow(int id, int* status) {
  LogMessage(LOG_INFO, kModule, "GetPrinterStatusLow for printer Id=%i.", id);
  if (status == nullptr) {
    return FALSE;
  }
  *status = 0;
  if (!ResolveRequestedId(id)) {
    return FALSE;
  }
  // Also rejects a resolved default ID below 1.
  if (id < 1) {
    LogMessage(LOG_ERROR, kModule, "Invalid printer id specified.");
    return FALSE;
  }
  // Works on a copied record, so the status query below does not touch the list's own record.
  CPrinterInfo record;
  if (!GetPrinterInfo(static_cast<UINT>(id), &record)) {
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Reqesting status of '%s'...", record.m_strName.c_str());
  DWORD bits = 0;
  DWORD error = 0;
  if (!CQVPrinterProps::ReadPrinterStatus(record.m_strName, bits, error)) {
    // The print system's status, or what happened when it did not answer.
    std::string code = m_spooler.LastErrorCode();
    // When the spooler reports no code, the text "error " plus the number from ReadPrinterStatus
    // is logged instead.
    if (code.empty()) code = "error " + std::to_string(error);
    LogMessage(LOG_ERROR, kModule, "OpenPrinter '%s' failed with %s: %s.", record.m_strName.c_str(), code.c_str(),
               m_spooler.LastFailureText().c_str());
    return FALSE;
  }
  *status = static_cast<int>(bits);
  LogMessage(LOG_INFO, kModule, "Returning status %d for '%s'.", *status, record.m_strName.c_str());
  return TRUE;
}

BOOL CPrinterList::GetPrinterStatusHigh(int id, int* bits, BOOL reset) {
  LogMessage(LOG_INFO, kModule, "GetPrinterStatusHigh for printer Id=%i Reset=%i.", id, reset);
  if (bits == nullptr) {
    return FALSE;
  }
  *bits = 0;
  if (!ResolveRequestedId(id)) {
    return FALSE;
  }
  // Taken after ResolveRequestedId, keeping the order of configuration lock before list lock.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (id < 1) {
    LogMessage(LOG_ERROR, kModule, "Invalid printer id specified.");
    return FALSE;
  }
  const auto it = m_printers.find(id);
  if (it == m_printers.end() || it->second.get() == nullptr) {
    return FALSE;
  }
  CPrinterInfo& record = *it->second.get();
  *bits = record.m_nStatusBits;
  if (reset) {
    // Clears only bit 0 after it is returned. For example, stored bits 5 are returned as 5 and
    // become 4.
    record.m_nStatusBits &= ~1;
  }
  return TRUE;
}

// Candidates are non-virtual printers that are enabled, plus the default printer when
// "DefaultState" is on, even if it is disabled.
BOOL CPrinterList::UpdateCache(BOOL keepRunning) {
  LogMessage(LOG_INFO, kModule, "Updating cache...");
  if (!m_params.CachingEnabled) {
    LogMessage(LOG_INFO, kModule, "Caching is disabled.");
    return TRUE;
  }
  if (m_printers.empty()) {
    LogMessage(LOG_INFO, kModule, "No printers in list -> no cache update is required.");
    return TRUE;
  }
  PrinterListConfigValues values;
  m_config->GetValues(values);
  std::string defaultName;
  // If the default name cannot be read, it is cleared, so only enabled printers qualify.
  if (values.defaultState && !GetDefaultPrinterNameLocked(defaultName)) {
    defaultName.clear();
  }
  std::vector<CPrinterInfo*> candidates;
  for (auto& [id, ptr] : m_printers) {
    CPrinterInfo* record = ptr.get();
    if (record == nullptr || record->m_bVirtual) {
      continue;
    }
    if (record->m_bEnabled || (values.defaultState && !defaultName.empty() && record->m_strName == defaultName)) {
      candidates.push_back(record);
    }
  }
  if (candidates.empty()) {
    LogMessage(LOG_INFO, kModule, "No checked printers in list -> no cache update is required.");
    return TRUE;
  }
  m_cacheController.SetMaxWorkers(m_params.MaxWorkerThreadCount);
  if (!m_cacheController.RequestAll(candidates, this, keepRunning)) {
    LogMessage(LOG_ERROR, kModule, "Requesting property cache update failed!");
    return FALSE;
  }
  return TRUE;
}

BOOL CPrinterList::UpdateCachingEnabled() {
  // Caching is wanted only outside /config and /GUI, and only with both "CachePrinterProperties"
  // and "SendProperties" on.
  const auto wanted = [this] {
    PrinterListConfigValues values;
    m_config->GetValues(values);
    const bool configMode = values.configMode || values.remoteSettingsGui;
    return !configMode && values.cachePrinterProperties && values.sendProperties;
  };
  // Switched on, the cache asks for the current printer: the print system is asked first, and
  // only then (a setting that leaves caching off, or on, asks it nothing).
  platform::SharedPrinterRead answers(m_spooler);
  bool switchedOn;
  {
    ConfigAndListLock guard(*this);
    // The first, locked check only decides whether to pre-read. The value is computed again after
    // relocking, because settings can change in between.
    switchedOn = !m_params.CachingEnabled && wanted();
  }
  if (switchedOn) answers.ReadAhead(false, true);
  ConfigAndListLock guard(*this);
  // Kept so that only an off-to-on switch triggers a full cache update; on-to-on just returns
  // TRUE.
  const BYTE before = m_params.CachingEnabled;
  m_params.CachingEnabled = wanted();
  if (m_params.CachingEnabled) {
    return before ? TRUE : UpdateCache(FALSE);
  }
  // Switched off: nothing cached so far is served when it is switched on again.
  m_cacheController.CancelAll();
  m_propertyCache.clear();
  for (auto& [id, ptr] : m_printers) {
    if (ptr.get() != nullptr) {
      ptr.get()->m_bPropsCached = FALSE;
    }
  }
  return TRUE;
}

void CPrinterList::EnableAllPrinters(BOOL enable) {
  LogMessage(LOG_INFO, kModule, "EnableAllPrinters (Enable=%i).", enable);
  platform::SharedPrinterRead answers(m_spooler);
  // Only enable == 1 pre-reads and refreshes the cache. Any other value, including nonzero ones,
  // sets the enabled flags from enable != 0 and takes the clearing branch.
  if (enable == 1) ReadAhead(answers, PrintSystemWork::Cache);
  ConfigAndListLock guard(*this);
  for (auto& [id, ptr] : m_printers) {
    if (ptr.get() != nullptr) {
      ptr.get()->m_bEnabled = enable != 0;
    }
  }
  if (enable == 1) {
    LogMessage(LOG_INFO, kModule, "Refreshing property cache...");
    UpdateCache(FALSE);
  } else {
    LogMessage(LOG_INFO, kModule, "Clearing property cache...");
    m_cacheController.CancelAll();
    m_propertyCache.clear();
  }
  IncrementRevision();
  // The revision is bumped before saving.
  SavePrinterList(TRUE);
}

void CPrinterList::SetPrinterInfo(UINT id, const char* name, BOOL enabled, const char* printerClass,
                                  const char* param) {
  if (name == nullptr) {
    return;
  }
  LogMessage(LOG_INFO, kModule, "SetPrinterInfo Id=%i Printer=%s Enabled=%i Class=%lX Param=%lX", static_cast<int>(id),
             name, enabled, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(printerClass)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(param)));
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_printers.find(static_cast<int>(id));
  // Applies only when the ID still names a record with exactly this name; otherwise it returns
  // silently.
  if (it == m_printers.end() || it->second.get() == nullptr || it->second.get()->m_strName != name) {
    return;
  }
  CPrinterInfo& record = *it->second.get();
  const BOOL wasEnabled = record.m_bEnabled;
  record.m_bEnabled = enabled != 0;
  // changed collects every field change, while enabledChanged holds only the enablement change
  // that drives cache work.
  bool changed = (wasEnabled != 0) != (record.m_bEnabled != 0);
  const bool enabledChanged = changed;
  if (printerClass != nullptr && record.m_strClass != printerClass) {
    record.m_strClass = printerClass;
    changed = true;
  }
  if (param != nullptr && record.m_strParam != param) {
    record.m_strParam = param;
    changed = true;
  }
  if (enabledChanged) {
    if (record.m_bEnabled && m_params.CachingEnabled) {
      if (!RequestCache(record)) {
        LogMessage(LOG_ERROR, kModule, "Requesting printer properties failed!");
      }
    } else if (record.m_strName != m_strDefaultPrinter) {
      m_propertyCache.erase(static_cast<int>(id));
    }
  }
  // Setting identical values leaves the revision unchanged.
  if (changed) {
    IncrementRevision();
  }
}

void CPrinterList::CheckDefaultPrinterCache(const std::string& name) {
  LogMessage(LOG_INFO, kModule, "Checking cache settings for new default printer.");
  if (!m_params.CachingEnabled) {
    return;
  }
  // Both locks are held by the caller (SetDefaultPrinter, DefaultPrinterChanged), which read the
  // print system's default printer ahead of them.
  std::string printer = name;
  // An empty name means the configuration is asked for the current printer instead.
  if (printer.empty() && !m_config->GetCurrentPrinterName(printer)) {
    LogMessage(LOG_ERROR, kModule, "Can't read system default printer!");
    return;
  }
  PrinterListConfigValues values;
  m_config->GetValues(values);
  if (printer.empty() || !values.defaultState) {
    return;
  }
  for (auto& [id, ptr] : m_printers) {
    CPrinterInfo* record = ptr.get();
    if (record != nullptr && record->m_strName == printer) {
      // Stops at the first record with that name and requests it only if it is not already cached.
      if (!record->m_bPropsCached && !RequestCache(*record)) {
        LogMessage(LOG_ERROR, kModule, "Requesting printer properties failed!");
      }
      return;
    }
  }
}

// Completion callback for a cache worker. The entry is stored only while caching is on and the ID
// still names the same printer, since the ID may have been reassigned meanwhile.
void CPrinterList::OnPropertiesCached(int id, const char* printer, const CAdvMemFile* entry) {
  LogMessage(LOG_INFO, kModule, "Got update event for property cache (PrinterID=%d, PrinterName=%s)", id,
             printer != nullptr ? printer : "");
  if (entry == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // A worker that was reporting while caching went off: its entry would be served stale later.
  if (!m_params.CachingEnabled) {
    LogMessage(LOG_INFO, kModule, "Caching is disabled.");
    return;
  }
  const auto it = m_printers.find(id);
  if (it == m_printers.end() || it->second.get() == nullptr) {
    LogMessage(LOG_ERROR, kModule, "Printer not found in list.");
    return;
  }
  if (printer == nullptr || it->second.get()->m_strName != printer) {
    LogMessage(LOG_ERROR, kModule, "Printer is not the correct one.");
    return;
  }
  auto copy = std::make_shared<CAdvMemFile>(1024);
  copy->CopyFrom(*entry);
  const UINT length = static_cast<UINT>(copy->GetLength());
  m_propertyCache[id] = std::move(copy);
  it->second.get()->m_bPropsCached = TRUE;
  // The total size walks the whole cache, so it is computed only when info logging is enabled.
  if (GetDebugLogMask() & LOG_INFO) {
    unsigned long long total = 0;
    for (const auto& [cachedId, cached] : m_propertyCache) {
      total += cached ? cached->GetLength() : 0;
    }
    LogMessage(LOG_INFO, kModule, "Wrote %u bytes to cache (Entries=%u, Size=%.2f KB).", length,
               static_cast<UINT>(m_propertyCache.size()), static_cast<double>(total) / 1024.0);
  }
}

BOOL CPrinterList::StartCachingAndObservation(BOOL keepCacheRunning) {
  // Short-circuits: if the cache update fails, neither detection is started, and advanced
  // detection starts only after change detection succeeds.
  return UpdateCache(keepCacheRunning) && StartChangeDetection() && StartAdvancedDetection() ? TRUE : FALSE;
}

void CPrinterList::StopCachingAndObservation() {
  // Marked not live before workers are cancelled and observers stopped or paused.
  m_bLive = FALSE;
  m_cacheController.CancelAll();
  m_observer->Stop();
  m_defaultPrinter->Pause();
  m_preferences->Pause();
  m_networkPreferences->Pause();
}

void CPrinterList::WaitForPendingWorkers() {
  // Waits up to kWorkerShutdownWaitMs for gathering workers, then ends the observers that
  // StopCachingAndObservation only stopped or paused.
  CCacheWorker::WaitForPendingWorkers(kWorkerShutdownWaitMs);
  m_observer->Shutdown();
  m_defaultPrinter->End();
  m_preferences->End();
  m_networkPreferences->End();
}

// Only the map is cleared; the records' m_bPropsCached flags are left as they are.
void CPrinterList::ResetPropertyCache() { m_propertyCache.clear(); }
