// CPrinterList: the printers of this machine under stable printer IDs. The entries stored in the
// settings store are merged with the spooler's printers; printers the store does not know get
// new IDs; the virtual preview printer is added when configured; the result is stored back. A
// revision number counts the changes that servers poll for.
//
// Lock order: the configuration lock, then the list lock (a recursive mutex), then the locks of
// the observers and the cache. Operations that read the configuration take the configuration
// lock before the list lock; a caller that holds the list lock alone (CPrinterListLock,
// CPrinterListSnapshot) must not call them. Nothing under either lock asks the print system:
// what the work under them needs of it is read ahead of the locks (ReadAhead) and taken from
// there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/memory/SharedOwner.h"
#include "platform/print/SharedPrinterRead.h"
#include "platform/loop/WindowMessage.h"
#include "printers/properties/AdvMemFile.h"
#include "printers/list/Bitfield.h"
#include "printers/list/ConfigChangeNotifier.h"
#include "printers/cache/CacheController.h"
#include "printers/list/DriverBlockList.h"
#include "printers/list/PrinterInfo.h"
#include "printers/tickets/PTWrapper.h"
#include "printers/list/PrinterListConfig.h"
#include "printers/list/PrinterListSync.h"
#include "printers/observers/DefaultPrinter.h"
#include "printers/observers/ObserverListeners.h"
#include "printers/observers/PrinterObserver.h"
#include "printers/observers/PrinterPreferenceObserver.h"
#include "printers/properties/PropsRequest.h"

class CPrinterListArchive;

// Posted to the registered windows after every add, delete, rename or driver change.
constexpr UINT WM_PRINTERLIST_CHANGED = WM_USER + 101;

struct PrinterListParams {
  BYTE CachingEnabled = 1;
  BYTE AddRemoveDetectionEnabled = 1;
  BYTE ChangeDetectionEnabled = 1;
  BYTE IgnoreSystemPrinters = 0;
  BYTE PersistenceDisabled = 0;
  int MaxWorkerThreadCount = 10;
  int PrinterStartId = 1;
  int PreviewPrinterId = 0;
  std::string PreviewPrinter;
  BYTE DefaultPrinterState = 1;
  std::string ConfigServer;
  std::vector<std::string> BlockProperties;
  BYTE CachePrinterIDs = 0;
  // The custom printer-definition file, copied under the configuration lock.
  std::string CustomMapperFile;
  // The list is a settings tool's copy of another client's: its printers, the preview printer
  // included, are kept as that client sent them.
  BYTE RemoteCopy = 0;
};

class CPrinterList : public CCacheEventListener,
                     public CPrinterObserverListener,
                     public CDefaultPrinterListener,
                     public CPreferenceListener {
 public:
  using PrinterPtr = Quorvane::System::Types::CClassPtr<CPrinterInfo>;
  using PrinterMap = std::map<int, PrinterPtr>;

  // Name of the virtual preview printer.
  static constexpr const char* kPreviewPrinterName = "Client Preview";

  // `config` is the configuration to read (not owned); nullptr reads the settings store.
  // The printers come from `spooler`, which outlives the list; without `config` the list reads
  // the settings store.
  explicit CPrinterList(platform::Spooler& spooler, CPrinterListConfig* config = nullptr);
  virtual ~CPrinterList();
  CPrinterList(const CPrinterList&) = delete;
  CPrinterList& operator=(const CPrinterList&) = delete;

  void ReadParameters();
  PrinterListParams GetParameters();

  // Builds the list from the store and the spooler and saves it. FALSE when the store or the
  // spooler cannot be read: the list then stays as it was (empty at the first start; a built
  // list keeps its printers, their IDs, its observers and its cache, and nothing is stored), so
  // that it follows the print system again once that answers. FALSE, with the list shut down and
  // empty, when the build fails part way. A failing start of the observation or the cache, or a
  // failing save, is logged and leaves the list built.
  BOOL Initialize(const char* defaultPrinter, BOOL keepCacheRunning);
  void Shutdown(BOOL wait);

  // Lookups: copies of the records.
  BOOL GetPrinterInfo(UINT id, CPrinterInfo* info);
  BOOL GetPrinterInfo(const char* name, CPrinterInfo* info);
  // A printer of exactly this name is listed (the caller holds the lock); FALSE for null.
  BOOL IsInList(const char* name);
  // Server parts of connection names (\\server\printer) compare without regard to case, the rest
  // exactly.
  static BOOL ComparePrinterNames(const char* a, const char* b);
  int GetSettingRevision();
  size_t GetCount();

  BOOL GetDefaultPrinterName(std::string& name);
  // The ID of the default printer (what ID -1 in a request means); 0 when it is not listed, and
  // when the print system's default printer cannot be read (then `unread`, when given, is set).
  int GetDefaultPrinterId(bool* unread = nullptr);
  void SetDefaultPrinter(const char* name);

  // The revision counts changes of what the servers see: the printers (ID, name, enabled, class,
  // driver, parameter, virtual) and the default printer as resolved. IncrementRevision (the
  // caller holds the lock) counts what is listed now: the revision moves once when that differs
  // from what it numbered until now. Processes that share the store share its numbers: in the
  // store's transaction the next number is taken past the stored one, and a list that another
  // process counted already takes its number over, so two lists never carry one number.
  void IncrementRevision();
  // Moves the revision even when the list looks the same to the servers (a setting they see
  // outside the list changed).
  void MoveRevision();
  // While a hold lives, the list's changes are counted once, when it goes: one OK of the settings
  // or one received configuration moves the revision once.
  class RevisionHold {
   public:
    explicit RevisionHold(CPrinterList& list);
    ~RevisionHold();
    RevisionHold(const RevisionHold&) = delete;
    RevisionHold& operator=(const RevisionHold&) = delete;

   private:
    CPrinterList& m_list;
  };
  // Stores the printers (the caller holds the lock). When another process wrote the stored
  // entries since this one read or wrote them, this process's changes are laid onto what it
  // wrote instead of replacing it, and the list is taken up from the store again (see
  // SetStoreNewerHandler).
  BOOL SavePrinterList(BOOL broadcast);
  BOOL Save();
  // Called, with the list lock held, when a save found the store newer than this list: it is to
  // arrange that the list is read again from the store (it must not wait for that).
  void SetStoreNewerHandler(std::function<void()> handler) { m_storeNewer = std::move(handler); }

  // Loading from the configuration archive: reading checks every record (none NULL, every ID
  // valid and used once) without touching the list, one printer at a time: each printer is
  // appended to `records` with its ID entered in `ids`. A printer that cannot be read whole, or
  // carries an invalid or a repeated ID, gives FALSE and is not appended.
  static BOOL ReadArchivePrinter(CPrinterInfoArchive& archive, std::vector<PrinterPtr>& records, std::set<int>& ids);
  // Replaces the printers with the `count` printers of a configuration archive read whole (the
  // override of the default printer goes), counts the revision and saves the list with a
  // broadcast. FALSE when the archive holds fewer printers than `count` (those before stay
  // listed, nothing is saved). The observation and the cache are not restarted.
  BOOL RestoreFromArchive(UINT count, CPrinterListArchive& archive);
  // Starts the property caching and the printer observation again over the printers now listed
  // (after they were replaced).
  BOOL RestartCachingAndObservation(BOOL keepCacheRunning);

  // What an operation of the list asks of the print system under its locks.
  enum class PrintSystemWork {
    Build,         // Initialize, ReloadPrinterList: the printers, then what Start asks
    Start,         // RestartCachingAndObservation: the current printer, and what the observers start from
    Cache,         // EnableAllPrinters: the current printer
    DefaultCheck,  // SetDefaultPrinter without a name: the current printer
  };
  // Reads into `scope`, before either lock is taken, what `work` will ask of the print system,
  // so that nothing waits for the print system under the locks. Initialize, ReloadPrinterList,
  // RestartCachingAndObservation, SetDefaultPrinter, EnableAllPrinters and UpdateCachingEnabled
  // read ahead themselves; a caller that takes the configuration lock around one of them (or
  // around a change of the configuration that calls them) reads ahead before that lock.
  void ReadAhead(platform::SharedPrinterRead& scope, PrintSystemWork work);
  // Builds the list again (Initialize); FALSE when it could not be, the list then kept as
  // Initialize says.
  BOOL ReloadPrinterList(std::vector<CPrinterInfo>& added, std::vector<CPrinterInfo>& removed);
  // What became of a clearing of the cached printer IDs.
  enum class CacheClearing { Cleared, StoreUnread, PrintSystemUnread, NotWritten };
  // Removes stored entries of printers that are gone (all of them with limit 0, else those last
  // used before the FILETIME high DWORD `limit`). Nothing is removed when the store or the print
  // system's printers cannot be read.
  static CacheClearing ClearCachedPrinterIDs(platform::Spooler& spooler, DWORD limit);
  platform::Spooler& Spooler() const { return m_spooler; }

  // The list lock, for a caller that reads the records over a longer stretch (CPrinterListLock
  // for a walk).
  std::unique_lock<std::recursive_mutex> LockList() { return std::unique_lock(m_lock); }

  void RegisterWindow(HWND window, BOOL add);
  // The caller holds the lock.
  void NotifyWindows();

  // A free ID (the caller holds the lock): with "CachePrinterIDs" the stored ID of a printer of
  // this name when it is free, else the lowest ID that is neither used nor stored. 0 when none
  // can be had.
  int GetNewPrinterId(const char* name, BOOL* foundCached);

  // Properties, status and the property cache (PrinterListProps.cpp).
  // The printer's properties entry for the request into `out`; ID -1 is the default printer.
  BOOL GetPrinterProps(int id, CAdvMemFile* out, const PropsRequest& request);
  BOOL GetPrinterStatusLow(int id, int* status);
  BOOL GetPrinterStatusHigh(int id, int* bits, BOOL reset);
  // Both locks held by the caller.
  BOOL UpdateCache(BOOL keepRunning);
  BOOL UpdateCachingEnabled();
  void EnableAllPrinters(BOOL enable);
  void SetPrinterInfo(UINT id, const char* name, BOOL enabled, const char* printerClass, const char* param);
  void OnPropertiesCached(int id, const char* printer, const CAdvMemFile* entry) override;
  static BOOL IsFullPropsRequest(const PropsRequest& request);
  // Tests stand in for slow drivers with this.
  CCacheController& CacheController() { return m_cacheController; }

  // Change handling (PrinterListChanges.cpp). Reports of the observers: each takes the list lock
  // and does nothing while the list is not built or is being shut down.
  void PrinterChanged(UINT id, const char* name, const char* newName) override;
  void PrinterDeleted(const std::vector<ShortPrinterInfo>& deleted) override;
  void PrinterAdded(const std::vector<NewPrinterEntry>& added) override;
  void PrinterAddedAndDeleted(const std::vector<NewPrinterEntry>& added,
                              const std::vector<ShortPrinterInfo>& deleted) override;
  // A new default destination, and changed options of a printer (the users' own lpoptions).
  void DefaultPrinterChanged(const char* oldName, const char* newName) override;
  void PrinterPreferenceChanged(const char* printerName) override;
  // Restarts the observation of the print system with the listed printers (the lock held).
  BOOL StartChangeDetection();
  // Starts following the default destination and the printers' options (the lock held).
  BOOL StartAdvancedDetection();
  // Reads the print system's current driver of `name` and, when it differs from the record's,
  // takes it into the listed record with the record's ID: cached properties dropped, block list
  // checked, stored, revision counted, windows told (a copy passed in keeps its old driver).
  // FALSE when the driver cannot be read. Called with the locks held: a caller reads the driver
  // ahead of them (the observers' reports do), and the answer read ahead is taken.
  BOOL CheckDriverChange(const char* name, const CPrinterInfo& record);
  BOOL GetPrinterDriverDirectly(const char* name, std::string& driver);
  // Where a save with broadcast tells the client's other processes (not owned; null: nowhere).
  void SetConfigChangeNotifier(CConfigChangeNotifier* notifier) { m_notifier = notifier; }

 protected:
  // Where the driver block list, the observers, the property cache and the notifier between
  // client processes plug in; each is called with the list lock held except WaitForPendingWorkers.
  virtual void ApplyParameters() {}
  // Marks the record blocked when its driver is on the "BlockProperties" list.
  virtual void IsBlocked(CPrinterInfo& record) { m_blockList.IsBlocked(record); }
  virtual BOOL StartCachingAndObservation(BOOL keepCacheRunning);
  virtual void StopCachingAndObservation();
  virtual void WaitForPendingWorkers();
  virtual void ResetPropertyCache();
  // A new default printer (`name`; empty: the configured current printer, which the caller read
  // ahead of the locks): its properties are cached when caching is on, "DefaultState" is set and
  // they are not cached yet. Logs "Can't read system default printer!" when the current printer
  // cannot be read.
  virtual void CheckDefaultPrinterCache(const std::string& name);
  virtual void BroadcastConfigChange() {
    if (m_notifier != nullptr) m_notifier->Broadcast();
  }

 private:
  friend class CPrinterListLock;
  friend class CPrinterListSnapshot;

  // Takes the configuration lock, then the list lock.
  class ConfigAndListLock {
   public:
    explicit ConfigAndListLock(CPrinterList& list);
    ~ConfigAndListLock();

   private:
    CPrinterList& m_list;
  };

  // How a build of the list ended.
  enum class BuildResult {
    Built,
    Unread,  // the store or the print system could not be read: nothing of the list was changed
    Failed,  // the build failed part way: the list is to be shut down
  };
  // Both locks held.
  BuildResult InitializeLocked(const char* defaultPrinter, BOOL keepCacheRunning);
  // Counts what is listed now (IncrementRevision, MoveRevision); `storedListSame`: the first build
  // found the printers the store held, which counts as no change when the store keeps no stamp yet.
  void CountRevision(bool force, bool storedListSame = false);
  // The stamp of what the servers see now (the lock held; never asks the print system: the
  // print system's default printer is the one read ahead, else the one last known).
  std::string CurrentStamp();
  // What this process last read from or wrote to the store: the entries and the count of writes.
  void NoteStored(StoredEntries entries, DWORD writes);
  // The rebuild of ReloadPrinterList; after Failed the list is empty and its cache workers
  // stopped, still to be waited for.
  BuildResult ReloadLocked(std::vector<CPrinterInfo>& added, std::vector<CPrinterInfo>& removed);
  // The override, not counted yet: the caller counts.
  void SetDefaultPrinterLocked(const std::string& name);
  // Stops the observation and the cache only once the store and the print system have answered.
  // The entries the store held go to `stored`, its count of writes to `writes`.
  BuildResult BuildPrinterList(std::vector<CPrinterInfo>& stored, DWORD& writes);
  BOOL AddPreviewPrinter();
  void Reset();
  void ReserveIds();
  BOOL ListRecord(CPrinterInfo* record);
  BOOL GetDefaultPrinterNameLocked(std::string& name);
  // GetDefaultPrinterName, and whether the name is the print system's default printer (else the
  // one the settings select).
  BOOL GetDefaultPrinterName(std::string& name, bool& systemDefault);
  int FindIdByName(const std::string& name);
  // The whole entry for a full request, else the entry cut down to the request.
  static BOOL DeliverEntry(const CAdvMemFile& entry, CAdvMemFile& out, const PropsRequest& request);
  // Gathers the record's entry in the background (the list lock held).
  BOOL RequestCache(const CPrinterInfo& record);
  // The printer ID a request names: -1 becomes the default printer's (0 when none is listed).
  // FALSE, with what happened logged, when the print system's default printer cannot be read.
  BOOL ResolveRequestedId(int& id);
  // With caching on, the current printer (GetDefaultPrinterName); asks the print system, so it is
  // called before either lock is taken. Empty without caching or when it cannot be read.
  std::optional<std::string> CurrentPrinterForCaching();
  // Adds a printer the print system reported; FALSE when no record could be made. A disabled
  // printer gets its properties cached when it is `current`.
  BOOL AddReportedPrinter(const NewPrinterEntry& entry, const std::optional<std::string>& current);
  void RemoveReportedPrinter(const ShortPrinterInfo& printer);
  // After added or deleted printers: the observation restarts, the revision goes up, the list is
  // saved and the windows are told.
  void FinishAddOrDelete();
  // Before either lock is taken: reads the print system's printers into `scope`, so that the
  // restart of the observation under the locks takes them from there instead of asking the print
  // system.
  void ReadPrintersForRestart(platform::SharedPrinterRead& scope);

  platform::Spooler& m_spooler;
  std::unique_ptr<CPrinterListConfig> m_ownConfig;
  CPrinterListConfig* m_config;
  std::recursive_mutex m_lock;
  PrinterListParams m_params;
  CBitfield m_usedIds;
  PrinterMap m_printers;
  std::string m_strDefaultPrinter;
  DWORD m_nRevision = 2;
  std::vector<HWND> m_windows;
  // Printer ID -> its properties entry; an entry is replaced whole, never changed in place.
  std::map<int, std::shared_ptr<CAdvMemFile>> m_propertyCache;
  CDriverBlockList m_blockList;
  // The print-ticket provider binding, shared with the cache workers that outlive a gather.
  std::shared_ptr<CPTWrapper> m_ticketProvider = std::make_shared<CPTWrapper>();
  // The list is built and its observers' reports are taken (the lock held to read or write it).
  BOOL m_bLive = FALSE;
  // The stamp of what the revision numbers now; none before the first build.
  std::optional<std::string> m_countedStamp;
  // The print system's default printer as last read or reported.
  std::string m_systemDefault;
  // The stored entries as this process last read or wrote them, with the store's count of writes
  // then; none before the first build.
  StoredEntries m_storedBase;
  std::optional<DWORD> m_storedWrites;
  std::function<void()> m_storeNewer;
  // RevisionHold: how many live, and what they hold back.
  int m_revisionHolds = 0;
  bool m_revisionPending = false;
  bool m_revisionForced = false;
  CConfigChangeNotifier* m_notifier = nullptr;
  CCacheController m_cacheController;
  // Last members: destroyed first, so a late report never meets a half-destroyed list.
  std::unique_ptr<CDefaultPrinter> m_defaultPrinter;
  std::unique_ptr<CPrinterPreferenceObserver> m_preferences;
  std::unique_ptr<CNetworkPrinterPreferenceObserver> m_networkPreferences;
  std::unique_ptr<CPrinterObserver> m_observer;
};

// Holds the list lock for its life; the records may be walked in map order meanwhile.
class CPrinterListLock {
 public:
  explicit CPrinterListLock(CPrinterList& list) : m_list(list), m_guard(list.m_lock) {}
  const CPrinterList::PrinterMap& Printers() const { return m_list.m_printers; }

 private:
  CPrinterList& m_list;
  std::lock_guard<std::recursive_mutex> m_guard;
};

// Holds the list lock for its life, with the records in ascending ID order.
class CPrinterListSnapshot {
 public:
  explicit CPrinterListSnapshot(CPrinterList& list);
  size_t GetCount() const { return m_records.size(); }
  CPrinterInfo* GetAt(size_t index) const { return m_records[index]; }

 private:
  std::lock_guard<std::recursive_mutex> m_guard;
  std::vector<CPrinterInfo*> m_records;
};
