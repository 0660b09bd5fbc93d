/*
 * Keeps the client's printers as records keyed by ID, built from a persistent store of printer
 * settings, the print system's printers and an optional virtual preview printer. Initialize and
 * ReloadPrinterList read the print system's answers ahead, then take the configuration lock before
 * the list's recursive mutex and build the list. After a build they count a revision, start
 * property caching and observation, and save the list. IDs are tracked in the bitfield m_usedIds,
 * and GetNewPrinterId hands out IDs that no listed or stored printer holds. The revision is keyed
 * by a stamp of the list and the current printer and is shared with other processes through the
 * store. Saves merge in any other process's writes, found through a write counter.
 */
#include "printers/list/PrinterList.h"

#include <algorithm>
#include <new>

#include "foundation/log/DebugLog.h"
#include "platform/print/SharedPrinterRead.h"
#include "printers/list/PrinterIter.h"
#include "printers/list/PrinterListArchive.h"
#include "printers/list/PrinterNames.h"
#include "printers/list/PrinterSettingIter.h"
#include "printers/properties/PrinterProperty.h"

namespace {
constexpr const char* kModule = "PrinterList";
// Each build first sizes the used-ID bitfield to this many IDs. ReserveIds grows it when the start
// or preview ID lies beyond it.
constexpr UINT kInitialIdBits = 2000;

// What the servers see of a printer: a difference in any of it is a change of the list.
bool SameForServers(const CPrinterInfo& a, const CPrinterInfo& b) {
  // Enabled and virtual flags are compared as booleans, so two different nonzero values still
  // count as equal. Fields not listed here, such as the blocked flag, never make a difference.
  return a.m_nID == b.m_nID && a.m_strName == b.m_strName && (a.m_bEnabled != 0) == (b.m_bEnabled != 0) &&
         a.m_strClass == b.m_strClass && a.m_strDriver == b.m_strDriver && a.m_strParam == b.m_strParam &&
         (a.m_bVirtual != 0) == (b.m_bVirtual != 0);
}

// The stored entries `before` and the printers of `after` differ (the virtual ones, which the store
// holds none of, left out).
bool ListDiffers(const std::vector<CPrinterInfo>& before, const CPrinterList::PrinterMap& after) {
  // The map iterates in ID order, so `listed` comes out sorted by ID.
  std::vector<const CPrinterInfo*> listed;
  for (const auto& [id, record] : after) {
    if (record && !record->m_bVirtual) listed.push_back(record.get());
  }
  std::vector<const CPrinterInfo*> earlier;
  for (const CPrinterInfo& record : before) {
    if (!record.m_bVirtual) earlier.push_back(&record);
  }
  // Stored entries come in store order, so they are sorted by ID to line up with `listed`.
  // Example: stored IDs 3,1 against listed 1,3 with equal fields gives no difference.
  std::sort(earlier.begin(), earlier.end(), [](const CPrinterInfo* a, const CPrinterInfo* b) { return a->m_nID < b->m_nID; });
  // The four-iterator std::equal also returns false when the counts differ, so an added or missing
  // printer counts as a difference.
  return !std::equal(earlier.begin(), earlier.end(), listed.begin(), listed.end(),
                     [](const CPrinterInfo* a, const CPrinterInfo* b) { return SameForServers(*a, *b); });
}

}  // namespace

// The configuration lock is always taken before the list's mutex, and the destructor releases them
// in reverse. Code that takes both locks in the other order could deadlock against this guard.
CPrinterList::ConfigAndListLock::ConfigAndListLock(CPrinterList& list) : m_list(list) {
  m_list.m_config->Lock();
  m_list.m_lock.lock();
}

CPrinterList::ConfigAndListLock::~ConfigAndListLock() {
  m_list.m_lock.unlock();
  m_list.m_config->Unlock();
}

// With no configuration passed in, the list owns a registry-backed one, and m_config points to
// whichever is used. The parameters are read last, once the observers exist.
CPrinterList::CPrinterList(platform::Spooler& spooler, CPrinterListConfig* config)
    : m_spooler(spooler),
      m_ownConfig(config != nullptr ? nullptr : new CRegistryPrinterListConfig(spooler)),
      m_config(config != nullptr ? config : m_ownConfig.get()),
      m_defaultPrinter(std::make_unique<CDefaultPrinter>(spooler)),
      m_preferences(std::make_unique<CPrinterPreferenceObserver>(spooler)),
      m_networkPreferences(std::make_unique<CNetworkPrinterPreferenceObserver>(spooler)),
      m_observer(std::make_unique<CPrinterObserver>(spooler)) {
  // A printer's state changes when the server's default destination changes.
  m_observer->SetStateListener([this](const std::string&) { m_defaultPrinter->Wake(); });
  ReadParameters();
}

// Destruction stops caching and observation, empties the list and waits for cache workers.
CPrinterList::~CPrinterList() { Shutdown(TRUE); }

void CPrinterList::ReadParameters() {
  // Both locks are held, so the configuration cannot change while the parameters derived from it
  // are replaced.
  ConfigAndListLock guard(*this);
  PrinterListConfigValues v;
  m_config->GetValues(v);
  PrinterListParams p;
  // Configuration mode and the remote settings GUI both turn off caching and add/remove/change
  // detection.
  const bool configMode = v.configMode || v.remoteSettingsGui;
  p.CachingEnabled = !configMode && v.cachePrinterProperties && v.sendProperties;
  p.IgnoreSystemPrinters = !v.setIdList;
  // Change detection always follows add/remove detection. Both need the system printers to be
  // listed.
  p.AddRemoveDetectionEnabled = !configMode && !p.IgnoreSystemPrinters && v.watchPrinters;
  p.ChangeDetectionEnabled = p.AddRemoveDetectionEnabled;
  p.PersistenceDisabled = !v.setIdList || v.remoteSettingsGui;
  p.RemoteCopy = v.remoteSettingsGui ? 1 : 0;
  // A configured worker count of 0 means 10 workers.
  p.MaxWorkerThreadCount = v.maxCacheWorkerThreads == 0 ? 10 : v.maxCacheWorkerThreads;
  p.CustomMapperFile = v.customMapperFile;
  // The cache workers gather with the list's provider binding and this copy of the path; they
  // hold both themselves, as a worker may end after the list.
  m_cacheController.SetGatherer([provider = m_ticketProvider, mapperFile = v.customMapperFile](
                                    const std::string& printer, BOOL zippedPpd, CAdvMemFile& entry) {
    // A fresh property object is made for each request, built from the captured copies only, never
    // from the list.
    CPrinterProperty property(provider, mapperFile);
    if (!property.RequestProperties(printer, zippedPpd, nullptr)) {
      return FALSE;
    }
    entry.CopyFrom(property.GetEntry());
    return TRUE;
  });
  // Out-of-range start IDs fall back to 1, and negative ones become 0. With a start of 0 or 1,
  // ReserveIds reserves no IDs below the start.
  if (v.newId > kMaxPrinterId) {
    LogMessage(LOG_ERROR, kModule, "Configured start ID %lld is out of range; using 1.", v.newId);
    p.PrinterStartId = 1;
  } else {
    p.PrinterStartId = v.newId < 0 ? 0 : static_cast<int>(v.newId);
  }
  // A preview ID is taken only when it is in range, positive and not in the remote settings GUI.
  // Otherwise p keeps whatever PreviewPrinterId it had.
  if (v.previewPrinterId > kMaxPrinterId) {
    LogMessage(LOG_ERROR, kModule, "Configured preview printer ID %lld is out of range; no preview printer.",
               v.previewPrinterId);
  } else if (!v.remoteSettingsGui && v.previewPrinterId > 0) {
    p.PreviewPrinterId = static_cast<int>(v.previewPrinterId);
  }
  // The preview printer has a name only when it has an ID.
  p.PreviewPrinter = p.PreviewPrinterId > 0 ? kPreviewPrinterName : "";
  p.DefaultPrinterState = v.defPrintStateOn ? 1 : 0;
  p.BlockProperties = v.blockProperties;
  p.CachePrinterIDs = v.cachePrinterIds ? 1 : 0;
  m_params = p;
  m_blockList.SetBlockList(p.BlockProperties);
  if (configMode) {
    LogMessage(LOG_INFO, kModule, "Don't need to process caching and observation in configuration mode.");
  }
  LogMessage(LOG_INFO, kModule,
             "PrinterList parameters: \r\n \t\t\t\t\t CachingEnabled=%i \r\n \t\t\t\t\t "
             "AddRemoveDetectionEnabled=%i \r\n \t\t\t\t\t ChangeDetectionEnabled=%i \r\n \t\t\t\t\t "
             "IgnoreSystemPrinters=%i \r\n \t\t\t\t\t MaxWorkerThreadCount=%d \r\n \t\t\t\t\t "
             "PrinterStartId=%i \r\n \t\t\t\t\t PreviewPrinterId=%i \r\n \t\t\t\t\t PreviewPrinter=%s "
             "\r\n \t\t\t\t\t DefaultPrinterState=%d \r\n \t\t\t\t\t ConfigServer=%s \r\n \t\t\t\t\t "
             "Number of blocked driver properties=%d\r\n \t\t\t\t\t Caching of Printer IDs=%d",
             p.CachingEnabled, p.AddRemoveDetectionEnabled, p.ChangeDetectionEnabled,
             p.IgnoreSystemPrinters, p.MaxWorkerThreadCount, p.PrinterStartId, p.PreviewPrinterId,
             p.PreviewPrinter.c_str(), p.DefaultPrinterState, p.ConfigServer.c_str(),
             static_cast<int>(p.BlockProperties.size()), p.CachePrinterIDs);
  ApplyParameters();
}

PrinterListParams CPrinterList::GetParameters() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_params;
}

// The SharedPrinterRead scope lives across the locked build, so the build and the observers' first
// snapshots use answers fetched before any lock was taken.
BOOL CPrinterList::Initialize(const char* defaultPrinter, BOOL keepCacheRunning) {
  LogMessage(LOG_INFO, kModule, "Initializing printer list...");
  BuildResult result = BuildResult::Failed;
  {
    platform::SharedPrinterRead answers(m_spooler);
    ReadAhead(answers, PrintSystemWork::Build);
    ConfigAndListLock guard(*this);
    result = InitializeLocked(defaultPrinter, keepCacheRunning);
  }
  // Only a failed build is shut down, and that happens after the locks are released, because
  // Shutdown(TRUE) waits for workers. An unread print system returns FALSE but keeps the current
  // list.
  if (result == BuildResult::Failed) {
    Shutdown(TRUE);
  }
  return result == BuildResult::Built ? TRUE : FALSE;
}

CPrinterList::BuildResult CPrinterList::InitializeLocked(const char* defaultPrinter, BOOL keepCacheRunning) {
  // The revision moves only when what the servers see does: against what it numbered until now,
  // or, at the first build, against what the store says it numbered (the last run, or another
  // client process on this store).
  const bool firstBuild = !m_countedStamp;
  std::vector<CPrinterInfo> stored;
  DWORD writes = 0;
  // The list and the observers' first snapshots come from the answers read ahead of the locks.
  const BuildResult result = BuildPrinterList(stored, writes);
  if (result == BuildResult::Unread && m_bLive) {
    // Without an answer the printers are not known to be gone: what is listed and stored stays,
    // and the running observers bring the list up to date once the print system answers.
    LogMessage(LOG_ERROR, kModule, "Printer list not rebuilt: its %u printers are kept under their IDs.",
               static_cast<UINT>(m_printers.size()));
  }
  // Both Unread and Failed return here without counting, starting observation or saving.
  if (result != BuildResult::Built) {
    return result;
  }
  LogMessage(LOG_INFO, kModule, "Printer list built.");
  m_bLive = TRUE;
  std::vector<const CPrinterInfo*> read;
  for (const CPrinterInfo& entry : stored) read.push_back(&entry);
  // The entries as read from the store, together with the write count read before them, become the
  // base for merging later saves.
  NoteStored(StorableEntries(read), writes);
  platform::SharedPrinterRead::KeptSystemDefault(m_spooler, m_systemDefault);
  // The default printer is set before the revision is counted because the stamp includes the
  // current printer.
  if (defaultPrinter != nullptr) {
    SetDefaultPrinterLocked(defaultPrinter);
  }
  // The stored list can keep its revision only on the first build, and only when it matches the
  // new list apart from virtual printers.
  CountRevision(false, firstBuild && !ListDiffers(stored, m_printers));
  // Failures to start observation or to save are logged, but the build still reports Built.
  if (!StartCachingAndObservation(keepCacheRunning)) {
    LogMessage(LOG_ERROR, kModule,
               "Starting printer observation or property caching failed; the printer list is kept.");
  }
  if (!SavePrinterList(FALSE)) {
    LogMessage(LOG_ERROR, kModule, "Storing the printer list failed; the printer list is kept.");
  }
  LogMessage(LOG_INFO, kModule, "Printer list initialization finished.");
  return BuildResult::Built;
}

void CPrinterList::Shutdown(BOOL wait) {
  {
    // Stopping and resetting happen under the list mutex. Waiting for workers happens only after
    // the mutex is released.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    StopCachingAndObservation();
    Reset();
  }
  if (wait) {
    WaitForPendingWorkers();
  }
}

void CPrinterList::Reset() {
  LogMessage(LOG_INFO, kModule, "Reset printer list");
  // Reserving the IDs first makes the emptied list start with only the start-range and preview IDs
  // marked.
  ReserveIds();
  m_printers.clear();
  ResetPropertyCache();
}

void CPrinterList::ReserveIds() {
  m_usedIds.ClearAll();
  // Negative parameters are treated as 0.
  const UINT start = static_cast<UINT>(std::max(m_params.PrinterStartId, 0));
  const UINT preview = static_cast<UINT>(std::max(m_params.PreviewPrinterId, 0));
  const UINT needed = std::max(start, preview);
  // The bitfield grows only when the start or preview ID lies beyond it. Example: a start ID of
  // 3000 with 2000 bits grows it to 3000.
  if (needed > m_usedIds.GetSize() && !m_usedIds.SetSize(needed)) {
    LogMessage(LOG_ERROR, kModule, "Reserving printer IDs failed.");
  }
  // Every ID below the start is reserved for stored or fixed printers. Example: with start 5 and
  // preview 7, IDs 1 to 4 and 7 are marked.
  for (UINT id = 1; id <= m_usedIds.GetSize(); ++id) {
    if (id < start || id == preview) {
      m_usedIds.MarkId(static_cast<int>(id));
    }
  }
}

// The list takes ownership of the record. If its ID cannot be marked, the record is freed and
// FALSE returned; otherwise the map entry adopts it through Attach.
BOOL CPrinterList::ListRecord(CPrinterInfo* record) {
  if (!m_usedIds.MarkId(record->m_nID)) {
    delete record;
    return FALSE;
  }
  m_printers[record->m_nID].Attach(record);
  return TRUE;
}

CPrinterList::BuildResult CPrinterList::BuildPrinterList(std::vector<CPrinterInfo>& stored, DWORD& writes) {
  LogMessage(LOG_INFO, kModule, "Building printer list...");
  // The system printer enumerator is initialized only when system printers are not ignored.
  CPrinterIter spooler(m_spooler);
  CPrinterSettingIter store;
  if (!store.Init()) {
    LogMessage(LOG_ERROR, kModule, "Initializing registry printer enumerator failed.");
    // Both enumerators are checked before anything is stopped or cleared, so an unread store or
    // print system leaves the current list untouched.
    return BuildResult::Unread;
  }
  if (!m_params.IgnoreSystemPrinters && !spooler.Init()) {
    LogMessage(LOG_ERROR, kModule, "Initializing system printer enumerator failed.");
    return BuildResult::Unread;
  }
  // The observers and the cache start again with the new list.
  StopCachingAndObservation();
  if (!m_usedIds.SetSize(kInitialIdBits)) {
    return BuildResult::Failed;
  }
  // Read ahead of the entries: a write in between makes them look newer than their count says,
  // which a save takes for another process's change and merges, never the other way round.
  const CPrinterSettingIter::RevisionState state = store.GetRevisionState();
  writes = state.writes;
  // The revision is taken from the store only until this process has counted one itself.
  if (!m_countedStamp) {
    m_nRevision = state.revision;
  }
  // The list is emptied only after the revision state has been read.
  Reset();

  // Stored entries keep their IDs. Entries without an ID yet, or whose ID an earlier entry took,
  // get new IDs only once every stored ID is marked, so they never take another printer's ID.
  std::vector<CPrinterInfo*> withoutId;
  bool ok = true;
  CPrinterInfo entry;
  for (BOOL more = store.First(&entry); more && ok; more = store.Next(&entry)) {
    // Each stored entry is recorded as read, before the print-system check and any driver update,
    // so `stored` holds even entries that end up dropped.
    stored.push_back(entry);
    auto* record = new (std::nothrow) CPrinterInfo(entry);
    if (record == nullptr) {
      ok = false;
      break;
    }
    if (!m_params.IgnoreSystemPrinters) {
      std::string driver;
      // An entry whose name the print system does not confirm is dropped from the list, though it
      // stays in the store. The driver the print system reports replaces the stored one.
      if (!spooler.RemoveFromScope(entry.m_strName.c_str(), &driver)) {
        delete record;
        continue;
      }
      if (driver != record->m_strDriver) {
        LogMessage(LOG_INFO, kModule,
                   "Detected Driver change for printer '%s': new driver '%s'; old driver '%s'",
                   record->m_strName.c_str(), driver.c_str(), record->m_strDriver.c_str());
        record->m_strDriver = driver;
      }
    }
    IsBlocked(*record);
    // An entry with no ID, or whose ID an earlier entry already took, is deferred. Example: A(4),
    // B(4), C(unassigned) lists A at 4 now, and B and C get fresh IDs after the loop.
    if (record->m_nID == kPrinterIdNotAssigned || m_printers.count(record->m_nID) != 0) {
      withoutId.push_back(record);
      continue;
    }
    // A failed listing ends the loop through `ok`.
    ok = ListRecord(record);
  }
  for (CPrinterInfo* record : withoutId) {
    // Once anything has failed, the remaining deferred records are freed instead of given IDs.
    const int id = ok ? GetNewPrinterId(nullptr, nullptr) : 0;
    if (id == 0) {
      ok = false;
      delete record;
      continue;
    }
    if (record->m_nID != kPrinterIdNotAssigned) {
      LogMessage(LOG_ERROR, kModule, "found already used ID %d. new printer id: %d for printer <%s>",
                 record->m_nID, id, record->m_strName.c_str());
    }
    record->m_nID = id;
    ok = ListRecord(record);
  }
  // A failed build leaves a partly filled list. The callers shut it down.
  if (!ok) {
    return BuildResult::Failed;
  }

  if (!m_params.IgnoreSystemPrinters) {
    std::string name;
    // Each printer the system enumerator still yields gets a new ID, the default enabled state and
    // its driver.
    for (BOOL more = spooler.First(&name); more; more = spooler.Next(&name)) {
      auto* record = new (std::nothrow) CPrinterInfo;
      if (record == nullptr) {
        return BuildResult::Failed;
      }
      // A null name skips the lookup of cached store IDs, so the ID is only ever a free one.
      record->m_nID = GetNewPrinterId(nullptr, nullptr);
      if (record->m_nID == 0) {
        delete record;
        return BuildResult::Failed;
      }
      record->m_strName = name;
      record->m_bEnabled = m_params.DefaultPrinterState;
      spooler.GetDriver(&record->m_strDriver);
      IsBlocked(*record);
      if (!ListRecord(record)) {
        return BuildResult::Failed;
      }
    }
  }
  // The preview printer is added last, after every stored and system printer holds its ID.
  return AddPreviewPrinter() ? BuildResult::Built : BuildResult::Failed;
}

BOOL CPrinterList::AddPreviewPrinter() {
  // A preview ID of 0 or less means there is no preview printer, and that is not a failure.
  if (m_params.PreviewPrinterId <= 0) {
    return TRUE;
  }
  auto* record = new (std::nothrow) CPrinterInfo;
  if (record == nullptr) {
    return FALSE;
  }
  record->m_nID = m_params.PreviewPrinterId;
  record->m_strName = m_params.PreviewPrinter;
  record->m_strClass = CPrinterInfo::kPreviewClass;
  record->m_bEnabled = m_params.DefaultPrinterState;
  record->m_bVirtual = TRUE;
  record->m_bBlocked = TRUE;
  // When a listed printer already holds the configured preview ID, the preview printer moves to a
  // new ID. The parameters follow the move, so later builds and restores use the new ID.
  if (m_printers.count(record->m_nID) != 0) {
    const int id = GetNewPrinterId(nullptr, nullptr);
    if (id == 0) {
      delete record;
      return FALSE;
    }
    LogMessage(LOG_ERROR, kModule,
               "PreviewPrinter set to ID %d but ID is already used by other printer. new preview id: %d",
               record->m_nID, id);
    m_params.PreviewPrinterId = id;
    record->m_nID = id;
  }
  return ListRecord(record);
}

int CPrinterList::GetNewPrinterId(const char* name, BOOL* foundCached) {
  // The list's own mutex is taken here because callers such as BuildPrinterList may not hold it.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (foundCached != nullptr) {
    *foundCached = FALSE;
  }
  // `stored` marks every ID the store holds, so a new ID never takes one kept for a printer that
  // is not listed now. It starts at the size of the used set.
  CBitfield stored;
  if (!stored.SetSize(m_usedIds.GetSize())) {
    return 0;
  }
  // With ID caching on and a name given, a stored entry with that name gives back its earlier ID,
  // provided no listed printer holds it. An entry whose ID is invalid or cannot be marked is
  // skipped.
  if (m_params.CachePrinterIDs) {
    CPrinterSettingIter store;
    if (!store.Init()) {
      LogMessage(LOG_ERROR, kModule, "Initializing registry printer enumerator failed.");
    } else {
      CPrinterInfo entry;
      for (BOOL more = store.First(&entry); more; more = store.Next(&entry)) {
        const int n = entry.m_nID;
        if (!IsValidPrinterId(n) || !stored.MarkId(n)) {
          continue;
        }
        if (name == nullptr || entry.m_strName != name) {
          continue;
        }
        if (!m_usedIds.IsIdSet(n)) {
          if (!m_usedIds.MarkId(n)) {
            return 0;
          }
          if (foundCached != nullptr) {
            *foundCached = TRUE;
          }
          LogMessage(LOG_INFO, kModule, "found cached registry ID %d for printer <%s>", n, name);
          return n;
        }
        LogMessage(LOG_ERROR, kModule, "found already used registry ID %d. registry ID not used for printer <%s>",
                   n, name);
      }
    }
  }
  // The scan is first-fit: it picks the lowest ID free in both sets. Example: used {1,2,3} and
  // stored {4} gives 5.
  const int size = static_cast<int>(m_usedIds.GetSize());
  for (int n = 1; n <= size; ++n) {
    if (!m_usedIds.IsIdSet(n) && !stored.IsIdSet(n)) {
      m_usedIds.MarkId(n);
      LogMessage(LOG_INFO, kModule, "Found free id %i.", n);
      return n;
    }
  }
  // Beyond the used set: past every stored ID as well.
  int n = size + 1;
  // Past the bitfield, stored IDs are skipped as well. Example: size 2000 with 2001 stored gives
  // 2002.
  while (stored.IsIdSet(n)) {
    ++n;
  }
  if (!IsValidPrinterId(n) || !m_usedIds.MarkId(n)) {
    LogMessage(LOG_ERROR, kModule, "No free printer ID left.");
    return 0;
  }
  LogMessage(LOG_INFO, kModule, "Generated new id %i.", n);
  return n;
}

// IncrementRevision counts only when the stamp changed. MoveRevision forces a new number.
void CPrinterList::IncrementRevision() { CountRevision(false); }

void CPrinterList::MoveRevision() { CountRevision(true); }

// Holds nest. While any hold is alive, counting is deferred.
CPrinterList::RevisionHold::RevisionHold(CPrinterList& list) : m_list(list) {
  std::lock_guard<std::recursive_mutex> guard(m_list.m_lock);
  ++m_list.m_revisionHolds;
}

CPrinterList::RevisionHold::~RevisionHold() {
  std::lock_guard<std::recursive_mutex> guard(m_list.m_lock);
  // Only the last hold to end counts, and only when a count was deferred. It forces the count if
  // any deferred call forced it, so many changes under holds cost one revision.
  if (--m_list.m_revisionHolds > 0 || !m_list.m_revisionPending) {
    return;
  }
  const bool forced = m_list.m_revisionForced;
  m_list.m_revisionPending = false;
  m_list.m_revisionForced = false;
  m_list.CountRevision(forced);
}

namespace {
// The wrap skips 0 and 1. Example: 0xFFFFFFFF becomes 2, and 5 becomes 6.
DWORD NextRevision(DWORD revision) { return revision == 0xFFFFFFFFu ? 2 : revision + 1; }
}  // namespace

void CPrinterList::CountRevision(bool force, bool storedListSame) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Under a hold, the request is only noted. The revision is counted when the last hold ends.
  if (m_revisionHolds > 0) {
    m_revisionPending = true;
    m_revisionForced = m_revisionForced || force;
    return;
  }
  const std::string stamp = CurrentStamp();
  // An unforced count with the same stamp as last counted keeps the revision.
  if (!force && m_countedStamp && *m_countedStamp == stamp) {
    LogMessage(LOG_INFO, kModule, "Printer list unchanged: the revision stays %u.", m_nRevision);
    return;
  }
  if (m_params.PersistenceDisabled) {
    // Nothing is stored: the first build keeps the stored revision when it lists what is stored.
    const bool same = !force && !m_countedStamp && storedListSame;
    m_countedStamp = stamp;
    if (!same) {
      m_nRevision = NextRevision(m_nRevision);
      LogMessage(LOG_INFO, kModule, "Revision updated to %u.", m_nRevision);
    }
    return;
  }
  CPrinterSettingIter store;
  DWORD counted = 0;
  bool taken = false;
  // Reading and writing the revision state happen in one store transaction, so two processes
  // counting at once cannot hand out the same number for different lists.
  const BOOL stored = store.InTransaction([&] {
    CPrinterSettingIter::RevisionState state = store.GetRevisionState();
    // Another process on this store counted this very list already (or, from a store without a
    // stamp yet, the last run listed these printers): its number is this list's.
    if (!force && (state.stamp == stamp || (state.stamp.empty() && storedListSame))) {
      counted = state.revision;
      taken = true;
      if (state.stamp == stamp) return true;
    } else {
      // The new number is above both the store's and this process's. Example: store 8 and local 5
      // give 9.
      counted = NextRevision(std::max(state.revision, m_nRevision));
    }
    state.revision = counted;
    state.stamp = stamp;
    return store.SetRevisionState(state) != FALSE;
  });
  // The stamp counts as counted even when the store was not written. The revision then moves on
  // locally only.
  m_countedStamp = stamp;
  if (!stored) {
    m_nRevision = NextRevision(m_nRevision);
    LogMessage(LOG_ERROR, kModule, "SetPersistentRevision failed.");
    return;
  }
  if (taken && counted == m_nRevision) {
    LogMessage(LOG_INFO, kModule, "Printer list as stored: the revision stays %u.", m_nRevision);
    return;
  }
  m_nRevision = counted;
  LogMessage(LOG_INFO, kModule, taken ? "Revision updated to %u, as the store has it for this printer list."
                                      : "Revision updated to %u.",
             m_nRevision);
}

// The current printer is the explicit default when one is set. Otherwise it is the configured
// selection, unless that selection is the system default or cannot be read, in which case the
// print system's default is used, refreshed first. The stamp covers every listed record, virtual
// ones included.
std::string CPrinterList::CurrentStamp() {
  std::string current = m_strDefaultPrinter;
  if (current.empty()) {
    CurrentPrinterChoice choice;
    if (m_config->GetCurrentPrinterChoice(choice) && !choice.systemDefault) {
      current = choice.selected;
    } else {
      platform::SharedPrinterRead::KeptSystemDefault(m_spooler, m_systemDefault);
      current = m_systemDefault;
    }
  }
  std::vector<const CPrinterInfo*> listed;
  for (const auto& [id, record] : m_printers) listed.push_back(record.get());
  return PrinterListStamp(listed, current);
}

void CPrinterList::NoteStored(StoredEntries entries, DWORD writes) {
  // m_storedBase and m_storedWrites describe the store as this process last read or wrote it.
  // SavePrinterList compares against them to notice another process's writes.
  m_storedBase = std::move(entries);
  m_storedWrites = writes;
}

BOOL CPrinterList::SavePrinterList(BOOL broadcast) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // With persistence disabled, a save reports success without touching the store.
  if (m_params.PersistenceDisabled) {
    return TRUE;
  }
  LogMessage(LOG_INFO, kModule, "Saving printer list...");
  std::vector<const CPrinterInfo*> records;
  for (const auto& [id, record] : m_printers) {
    records.push_back(record.get());
  }
  const StoredEntries mine = StorableEntries(records);
  StoredEntries written;
  bool merged = false;
  DWORD writes = 0;
  CPrinterSettingIter store;
  store.SetCachePrinterIds(m_params.CachePrinterIDs);
  const BOOL saved = store.InTransaction([&] {
    CPrinterSettingIter::RevisionState state = store.GetRevisionState();
    std::vector<const CPrinterInfo*> out = records;
    // Merging happens only when a base write count is known and the store's count has moved since.
    // Otherwise this list overwrites the store as it is.
    if (m_storedWrites && state.writes != *m_storedWrites) {
      // Another process wrote the entries since this one read them: what it changed stays.
      StoredEntries now;
      CPrinterSettingIter reader;
      CPrinterInfo entry;
      if (reader.Init()) {
        for (BOOL more = reader.First(&entry); more; more = reader.Next(&entry)) {
          std::vector<const CPrinterInfo*> one{&entry};
          now.merge(StorableEntries(one));
        }
      }
      // The merge takes three inputs: the store now, the base this process last read, and this
      // process's entries. The merged result is what gets written.
      written = MergeOntoStored(now, m_storedBase, mine);
      merged = true;
      out.clear();
      for (const auto& [id, e] : written) out.push_back(&e);
    }
    // Every save bumps the write count, so other processes notice this write on their next save.
    state.writes = state.writes + 1;
    writes = state.writes;
    // The entries and the revision state are replaced in the same transaction.
    return store.ReplaceAllInTransaction(out) && store.SetRevisionState(state);
  });
  if (!saved) {
    LogMessage(LOG_INFO, kModule, "Saving printer list failed!");
    return FALSE;
  }
  if (merged) {
    // This list lacks the other process's changes until it is read again: until then each save
    // merges anew against what this process read last.
    LogMessage(LOG_INFO, kModule,
               "The stored printers were changed by another client process since this one read them: its changes "
               "are kept, this process's laid onto them, and the printer list is read again.");
    // After a merge the base is deliberately left as it was, and the optional m_storeNewer
    // callback is asked to have the list read again.
    if (m_storeNewer) m_storeNewer();
  } else {
    // Without a merge, what was just written becomes the base for the next save.
    NoteStored(mine, writes);
  }
  LogMessage(LOG_INFO, kModule, "Printer list saved!");
  if (broadcast) {
    BroadcastConfigChange();
  }
  return TRUE;
}

// Save differs from SavePrinterList(FALSE) only in broadcasting the configuration change
// afterwards.
BOOL CPrinterList::Save() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return SavePrinterList(TRUE);
}

// `ids` gathers the IDs across calls, so a duplicate anywhere in the stream is refused. FALSE
// stands for end of stream, a short read, an invalid ID or a duplicate. A record is appended only
// when it passes all checks.
BOOL CPrinterList::ReadArchivePrinter(CPrinterInfoArchive& archive, std::vector<PrinterPtr>& records,
                                      std::set<int>& ids) {
  PrinterPtr record(archive.ReadPrinterInfoObject());
  if (!record) {
    // A stream that only ended early is read on when more has come.
    if (!archive.IsShort()) {
      LogMessage(LOG_ERROR, kModule, "Got invalid printer from stream!");
    }
    return FALSE;
  }
  if (!IsValidPrinterId(record->m_nID)) {
    LogMessage(LOG_ERROR, kModule, "Printer '%s' from stream has the invalid ID %d; stream refused.",
               record->m_strName.c_str(), record->m_nID);
    return FALSE;
  }
  if (!ids.insert(record->m_nID).second) {
    LogMessage(LOG_ERROR, kModule, "Printer ID %d is used twice in the stream; stream refused.", record->m_nID);
    return FALSE;
  }
  records.push_back(record);
  return TRUE;
}

BOOL CPrinterList::RestoreFromArchive(UINT count, CPrinterListArchive& archive) {
  LogMessage(LOG_INFO, kModule, "Restoring (%d) printers from CArchive stream...", static_cast<int>(count));
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const std::vector<PrinterPtr>& read = archive.Records();
  // A preview printer of the archive is listed only where this client has one, or in a settings
  // tool's copy; its ID then becomes the preview printer's, so it is reserved when the IDs are.
  int previewId = 0;
  // Only the first preview-class record is taken, and only when this client has a preview printer
  // or the list is a remote copy.
  for (UINT i = 0; i < count && i < read.size(); ++i) {
    if (read[i]->m_strClass == CPrinterInfo::kPreviewClass && previewId == 0 &&
        (m_params.PreviewPrinterId > 0 || m_params.RemoteCopy)) {
      previewId = read[i]->m_nID;
    }
  }
  // The preview ID is set before Reset, so ReserveIds reserves the archive's preview ID.
  if (previewId != 0) {
    m_params.PreviewPrinterId = previewId;
  }
  Reset();
  // A restore clears the explicit default printer, so the stamp falls back to the configured or
  // system default.
  m_strDefaultPrinter.clear();
  for (UINT i = 0; i < count; ++i) {
    // When the archive holds fewer records than `count`, the restore stops with FALSE. The records
    // listed so far stay, and nothing is saved.
    if (i >= read.size()) {
      LogMessage(LOG_ERROR, kModule, "Got invalid printer from stream!");
      return FALSE;
    }
    PrinterPtr record = read[i];
    if (record->m_strClass == CPrinterInfo::kPreviewClass) {
      // Preview-class records other than the chosen one are dropped.
      if (record->m_nID != previewId) {
        continue;  // no preview printer here, or one already taken
      }
      record->m_bVirtual = TRUE;
      record->m_bBlocked = TRUE;
    } else {
      IsBlocked(*record);
    }
    m_usedIds.MarkId(record->m_nID);
    m_printers[record->m_nID] = record;
  }
  // When the archive brought no preview printer, the configured one is added, if any.
  if (previewId == 0 && !AddPreviewPrinter()) {
    LogMessage(LOG_ERROR, kModule, "Adding the preview printer failed.");
  }
  // The revision is counted before the save, and the save broadcasts the change.
  IncrementRevision();
  SavePrinterList(TRUE);
  return TRUE;
}

BOOL CPrinterList::RestartCachingAndObservation(BOOL keepCacheRunning) {
  platform::SharedPrinterRead answers(m_spooler);
  // Only the answers observation and caching need at start are read ahead.
  ReadAhead(answers, PrintSystemWork::Start);
  ConfigAndListLock guard(*this);
  return StartCachingAndObservation(keepCacheRunning);
}

BOOL CPrinterList::ReloadPrinterList(std::vector<CPrinterInfo>& added, std::vector<CPrinterInfo>& removed) {
  added.clear();
  removed.clear();
  BuildResult result = BuildResult::Failed;
  {
    platform::SharedPrinterRead answers(m_spooler);
    ReadAhead(answers, PrintSystemWork::Build);
    ConfigAndListLock guard(*this);
    result = ReloadLocked(added, removed);
  }
  // Cache workers are waited for without the locks, as in Initialize.
  if (result == BuildResult::Failed) {
    WaitForPendingWorkers();
  }
  return result == BuildResult::Built ? TRUE : FALSE;
}

CPrinterList::BuildResult CPrinterList::ReloadLocked(std::vector<CPrinterInfo>& added,
                                                     std::vector<CPrinterInfo>& removed) {
  // The added and removed lists are filled only when add/remove detection is off.
  const bool detect = !m_params.AddRemoveDetectionEnabled;
  PrinterMap before;
  if (detect) {
    before = m_printers;
  }
  LogMessage(LOG_INFO, kModule, "Initializing printer list...");
  // No default printer is passed, so the explicit default stays as it was.
  const BuildResult result = InitializeLocked(nullptr, FALSE);
  if (result == BuildResult::Failed) {
    Shutdown(FALSE);
  }
  if (!detect || result != BuildResult::Built) {
    return result;
  }
  // A printer counts as still listed when the same ID holds an ASCII case-insensitively equal
  // name. Example: printer 5 renamed from X to Y shows up in both removed and added.
  const auto listedAs = [](const PrinterMap& map, const CPrinterInfo& record) {
    const auto it = map.find(record.m_nID);
    return it != map.end() && PrinterNamesEqualAsciiNoCase(it->second->m_strName, record.m_strName);
  };
  for (const auto& [id, record] : before) {
    if (!listedAs(m_printers, *record)) {
      removed.push_back(*record);
    }
  }
  for (const auto& [id, record] : m_printers) {
    if (!listedAs(before, *record)) {
      added.push_back(*record);
    }
  }
  return result;
}

// Deletes stored entries whose printer the print system no longer reports. With a nonzero limit it
// deletes only those used fewer than `limit` times. Example: with limit 5, an entry used 3 times
// is deleted and one used 7 times is kept.
CPrinterList::CacheClearing CPrinterList::ClearCachedPrinterIDs(platform::Spooler& printers, DWORD limit) {
  CPrinterIter spooler(printers);
  CPrinterSettingIter store;
  CBitfield doomed;
  doomed.SetSize(64);
  if (!store.Init()) {
    LogMessage(LOG_ERROR, kModule, "Initializing registry printer enumerator for ClearCachedPrinterIDs failed.");
    return CacheClearing::StoreUnread;
  }
  if (!spooler.Init()) {
    LogMessage(LOG_ERROR, kModule, "Initializing system printer enumerator for ClearCachedPrinterIDs failed.");
    return CacheClearing::PrintSystemUnread;
  }
  CPrinterInfo entry;
  for (BOOL more = store.First(&entry); more; more = store.Next(&entry)) {
    // Entries with an invalid ID are skipped, and so are entries whose printer the print system
    // still reports.
    if (!IsValidPrinterId(entry.m_nID) || spooler.RemoveFromScope(entry.m_strName.c_str(), nullptr)) {
      continue;
    }
    if (limit == 0 || entry.m_dwUsed < limit) {
      // The bitfield grows with headroom. Example: ID 100 in 64 bits grows it to 164.
      if (static_cast<UINT>(entry.m_nID) > doomed.GetSize()) {
        doomed.SetSize(static_cast<UINT>(entry.m_nID) + 64);
      }
      doomed.MarkId(entry.m_nID);
    }
  }
  CacheClearing result = CacheClearing::Cleared;
  // IDs are collected first and deleted only after the enumeration has ended. A failed delete does
  // not stop the others, but the result becomes NotWritten.
  for (int id = 1; id <= static_cast<int>(doomed.GetSize()); ++id) {
    if (doomed.IsIdSet(id)) {
      LogMessage(LOG_INFO, kModule, "Deleting printer %d from printer cache", id);
      if (!store.Delete(id)) {
        result = CacheClearing::NotWritten;
      }
    }
  }
  LogMessage(LOG_INFO, kModule, "Finished ClearCachedPrinterIDs.");
  return result;
}

BOOL CPrinterList::GetPrinterInfo(UINT id, CPrinterInfo* info) {
  LogMessage(LOG_INFO, kModule, "GetPrinterInfo Id=%i PInfo=%lX", static_cast<int>(id),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info)));
  // Arguments are checked before the mutex is taken. A found record is copied into the caller's
  // object.
  if (info == nullptr || !IsValidPrinterId(id)) {
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const auto it = m_printers.find(static_cast<int>(id));
  if (it == m_printers.end()) {
    return FALSE;
  }
  *info = *it->second;
  return TRUE;
}

BOOL CPrinterList::GetPrinterInfo(const char* name, CPrinterInfo* info) {
  if (name == nullptr || info == nullptr) {
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "GetPrinterInfo Printer=%s PInfo=%lX", name,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info)));
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Names are matched exactly and case-sensitively, and the first match in ID order wins.
  for (const auto& [id, record] : m_printers) {
    if (record->m_strName == name) {
      *info = *record;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CPrinterList::IsInList(const char* name) {
  if (name == nullptr) {
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return std::any_of(m_printers.begin(), m_printers.end(),
                     [name](const auto& entry) { return entry.second->m_strName == name; })
             ? TRUE
             : FALSE;
}

// Takes no lock itself, so callers hold m_lock, as GetDefaultPrinterId does. 0 means no printer
// has the name.
int CPrinterList::FindIdByName(const std::string& name) {
  for (const auto& [id, record] : m_printers) {
    if (record->m_strName == name) {
      return id;
    }
  }
  return 0;
}

BOOL CPrinterList::ComparePrinterNames(const char* a, const char* b) {
  // A null name never matches.
  return a != nullptr && b != nullptr && PrinterNamesEqualServerNoCase(a, b) ? TRUE : FALSE;
}

int CPrinterList::GetSettingRevision() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  LogMessage(LOG_INFO, kModule, "Current setting revision (%d).", static_cast<int>(m_nRevision));
  return static_cast<int>(m_nRevision);
}

size_t CPrinterList::GetCount() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_printers.size();
}

// The explicit default wins. Otherwise the configuration's current printer name is returned as
// read.
BOOL CPrinterList::GetDefaultPrinterNameLocked(std::string& name) {
  if (!m_strDefaultPrinter.empty()) {
    name = m_strDefaultPrinter;
    return TRUE;
  }
  return m_config->GetCurrentPrinterName(name);
}

BOOL CPrinterList::GetDefaultPrinterName(std::string& name) {
  bool systemDefault = false;
  return GetDefaultPrinterName(name, systemDefault);
}

BOOL CPrinterList::GetDefaultPrinterName(std::string& name, bool& systemDefault) {
  // The print system is asked without either lock held: a slow scheduler must not hold up the
  // configuration's other readers.
  CurrentPrinterChoice choice;
  {
    ConfigAndListLock guard(*this);
    systemDefault = false;
    if (!m_strDefaultPrinter.empty()) {
      name = m_strDefaultPrinter;
      return TRUE;
    }
    if (!m_config->GetCurrentPrinterChoice(choice)) {
      return FALSE;
    }
  }
  // systemDefault is reported only when no explicit default is set.
  systemDefault = choice.systemDefault;
  return choice.Resolve(m_spooler, name) ? TRUE : FALSE;
}

// Returns 0 when the name cannot be read, when none is chosen or when no listed printer carries
// it. `unread` tells the first case apart.
int CPrinterList::GetDefaultPrinterId(bool* unread) {
  LogMessage(LOG_INFO, kModule, "GetDefaultPrinterId...");
  std::string name;
  bool systemDefault = false;
  const bool read = GetDefaultPrinterName(name, systemDefault);
  if (unread != nullptr) *unread = !read;
  if (!read) {
    return 0;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The name is resolved outside the list mutex. The printer is then looked up under it.
  const int id = name.empty() ? 0 : FindIdByName(name);
  if (id == 0 && name.empty()) {
    LogMessage(LOG_ERROR, kModule, "Requesting default printer id failed: %s.",
               systemDefault ? "the print system has no default printer" : "no default printer is selected");
  } else if (id == 0 && systemDefault) {
    LogMessage(LOG_ERROR, kModule,
               "Requesting default printer id failed: the print system's default printer \"%s\" is not among the "
               "client's printers.",
               name.c_str());
  } else if (id == 0) {
    // Most often a printer deleted since it was chosen.
    LogMessage(LOG_ERROR, kModule,
               "Requesting default printer id failed: \"SelectedPrinter\" names \"%s\", which is not among the "
               "client's printers (deleted from the print system?); choose another one in the settings.",
               name.c_str());
  }
  return id;
}

void CPrinterList::SetDefaultPrinter(const char* name) {
  if (name == nullptr) {
    return;
  }
  platform::SharedPrinterRead answers(m_spooler);
  // An empty name clears the explicit default, so the next stamp falls back to the configured or
  // system default. Only that case reads the print system's default ahead of the locks.
  if (*name == '\0') ReadAhead(answers, PrintSystemWork::DefaultCheck);
  ConfigAndListLock guard(*this);
  SetDefaultPrinterLocked(name);
  // The revision is counted only if the stamp changed with the new default.
  IncrementRevision();
}

void CPrinterList::ReadAhead(platform::SharedPrinterRead& scope, PrintSystemWork work) {
  const PrinterListParams p = GetParameters();
  // Build and Start ask for printers only when something will list or watch them. Example: a build
  // that ignores system printers with caching off asks for the default printer only. DefaultCheck
  // asks for the default printer only when caching is on.
  const bool build = work == PrintSystemWork::Build;
  const bool start = build || work == PrintSystemWork::Start;
  const bool printers =
      (build && !p.IgnoreSystemPrinters) || (start && (p.AddRemoveDetectionEnabled || p.ChangeDetectionEnabled));
  // The cache asks for the current printer, which may be the print system's default printer; the
  // default-printer observer starts from that default.
  // A build counts the default printer as resolved, which may be the print system's.
  const bool defaultPrinter = build || p.CachingEnabled || (start && p.ChangeDetectionEnabled);
  scope.ReadAhead(printers, defaultPrinter);
}

void CPrinterList::SetDefaultPrinterLocked(const std::string& name) {
  LogMessage(LOG_INFO, kModule, "SetDefaultPrinter (DefaultPrinter='%s')...", name.c_str());
  m_strDefaultPrinter = name;
  // The kept system default is refreshed under the locks. The property cache is then checked
  // against the new default.
  platform::SharedPrinterRead::KeptSystemDefault(m_spooler, m_systemDefault);
  CheckDefaultPrinterCache(m_strDefaultPrinter);
}

void CPrinterList::RegisterWindow(HWND window, BOOL add) {
  if (window == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Null windows are ignored, and a window is registered at most once.
  const auto it = std::find(m_windows.begin(), m_windows.end(), window);
  if (add && it == m_windows.end()) {
    m_windows.push_back(window);
  } else if (!add && it != m_windows.end()) {
    m_windows.erase(it);
  }
}

void CPrinterList::NotifyWindows() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (HWND window : m_windows) {
    // Messages are posted while holding the mutex, so registration cannot change the vector
    // mid-loop.
    QvPostMessage(window, WM_PRINTERLIST_CHANGED, 0, 0);
  }
}

// The guard holds the list's mutex for the snapshot's whole life, so the raw record pointers stay
// valid until it is destroyed.
CPrinterListSnapshot::CPrinterListSnapshot(CPrinterList& list) : m_guard(list.m_lock) {
  for (const auto& [id, record] : list.m_printers) {  // the map is ordered by ID
    m_records.push_back(record.get());
  }
}
