/*
 * Connects the settings sheet to the client core: the configuration and its lock, the printer list
 * and its revision, the listeners and the main window. Most calls go straight through to the core.
 * The revision hold and the last default printer read are the only state kept here. The default
 * printer is read on a print-system thread and handed back through m_loop, guarded by m_alive so
 * that an answer arriving after the services are gone does nothing.
 */
#include "app/ui/CoreSheetServices.h"

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/ui/sheet/ParameterProps.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/log/DebugLog.h"
#include "jobs/output/PrintSystemReads.h"
#include "printers/list/PrinterList.h"

namespace {
constexpr const char* kModule = "Settings";
}  // namespace

CCoreSheetServices::CCoreSheetServices(CQvnclntAppImp& core, SheetVariant variant, HWND mainWindow)
    : m_core(core), m_variant(std::move(variant)), m_mainWindow(mainWindow) {}

std::recursive_mutex& CCoreSheetServices::Lock() { return m_core.ConfigLock(); }

CConfiguration& CCoreSheetServices::Values() { return *m_core.GetConfiguration(); }

int CCoreSheetServices::GetSettingRevision() { return m_core.GetPrinterList()->GetSettingRevision(); }

void CCoreSheetServices::IncrementRevisionIfUnchanged(int noted) {
  CPrinterList& list = *m_core.GetPrinterList();
  // The compare and the move happen under the list lock, so the revision moves only if nothing
  // changed it since the sheet noted it: noted 5 with 6 current leaves it at 6.
  auto lock = list.LockList();
  if (list.GetSettingRevision() == noted) {
    list.MoveRevision();
  }
}

void CCoreSheetServices::HoldRevision(BOOL hold) {
  // A second hold keeps the first one; a release destroys it, and a release with none held does
  // nothing.
  if (!hold) {
    m_revisionHold.reset();
  } else if (!m_revisionHold) {
    m_revisionHold = std::make_unique<CPrinterList::RevisionHold>(*m_core.GetPrinterList());
  }
}

std::vector<CPrinterInfo> CCoreSheetServices::Snapshot() {
  std::vector<CPrinterInfo> records;
  CPrinterListSnapshot snapshot(*m_core.GetPrinterList());
  for (size_t i = 0; i < snapshot.GetCount(); ++i) {
    records.push_back(*snapshot.GetAt(i));
  }
  return records;
}

void CCoreSheetServices::SetPrinterInfo(const CPrinterInfo& record) {
  m_core.GetPrinterList()->SetPrinterInfo(static_cast<UINT>(record.m_nID), record.m_strName.c_str(),
                                          record.m_bEnabled, record.m_strClass.c_str(), record.m_strParam.c_str());
}

void CCoreSheetServices::SetDefaultPrinter(const std::string& name) {
  m_core.GetPrinterList()->SetDefaultPrinter(name.c_str());
}

std::unique_ptr<platform::SharedPrinterRead> CCoreSheetServices::ReadAhead() {
  CPrinterList* list = m_core.GetPrinterList();
  if (list == nullptr) return nullptr;
  auto answers = std::make_unique<platform::SharedPrinterRead>(list->Spooler());
  // Not yet read, or not readable: the list goes on without it (it logs so) rather than waiting.
  answers->KeepDefault(m_default.answered, m_default.name);
  return answers;
}

void CCoreSheetServices::RegisterWindow(HWND window, BOOL add) { m_core.GetPrinterList()->RegisterWindow(window, add); }

BOOL CCoreSheetServices::SavePrinterList() { return m_core.GetPrinterList()->Save(); }

bool CCoreSheetServices::IsAdmin() { return IsCurrentUserAdmin() != FALSE; }

bool CCoreSheetServices::HasListeners() { return m_core.GetListenerCount() > 0; }

BOOL CCoreSheetServices::SetConnectionMode(BOOL skipRestart) { return m_core.SetConnectionMode(skipRestart); }

LONG CCoreSheetServices::MoveListeners(int port) { return m_core.MoveListeners(static_cast<DWORD>(port)); }

void CCoreSheetServices::SetRemoteSettingsPort(int port) { m_core.m_nRmtPort = port; }

void CCoreSheetServices::StartReload(std::function<void()> refreshed) {
  if (CQuorWnd* window = m_core.GetMainWindow()) window->OnReloadPrinters(std::move(refreshed));
}

int CCoreSheetServices::GetState() {
  CQuorWnd* window = m_core.GetMainWindow();
  return window != nullptr ? window->GetState() : 0;
}

void CCoreSheetServices::CurrentPrinterName(std::function<void(const std::string&)> known) {
  CurrentPrinterChoice choice;
  {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    if (const CFullConfiguration* config = m_core.GetConfiguration()) choice = config->GetCurrentPrinterChoice();
  }
  // A chosen printer is known at once; with the system default chosen, the name arrives only when
  // the read below answers.
  if (!choice.systemDefault) known(choice.selected);
  // The default printer is read in any case: the sheet's OK may choose it.
  CPrintSystemReads* reads = m_core.GetContext().printSystemReads;
  platform::Spooler& spooler = m_core.GetSpooler();
  std::weak_ptr<bool> alive = m_alive;
  const bool systemDefault = choice.systemDefault;
  // The first function runs on a print-system thread, with inTime false when no thread was free in
  // time, and returns the part that runs on m_loop; only that part touches m_default and calls
  // known.
  const BOOL queued = reads != nullptr && reads->Queue(
      [this, alive, &spooler, systemDefault, known = std::move(known)](bool inTime) -> std::function<void()> {
        std::string name;
        const bool answered = inTime && spooler.TryGetDefaultPrinter(name);
        if (!answered)
          LogMessage(LOG_ERROR, kModule, "The settings cannot show the print system's default printer: %s",
                     inTime ? spooler.LastFailureText().c_str() : "no thread was free to ask it in time");
        return [this, alive, answered, name, systemDefault, known] {
          // The services may be gone by the time the task runs, and the expired weak pointer then
          // makes it do nothing.
          if (alive.expired()) return;
          m_default = DefaultRead{answered, name};
          if (answered && systemDefault) known(name);
        };
      },
      [&loop = m_loop](std::function<void()> task) { loop.PostTask(std::move(task)); });
  // With no reads object, or when Queue refuses, m_default keeps its last value and known is never
  // called for a system default.
  if (!queued)
    LogMessage(LOG_ERROR, kModule, "The settings cannot show the print system's default printer: the client stops");
}

void CCoreSheetServices::SettingsClosed(int how) {
  // Posted rather than sent, so the main window handles the close later, from its queue.
  QvPostMessage(m_mainWindow, WM_SETTINGS_CLOSED, static_cast<WPARAM>(how), 0);
}

// Posts WM_QUIT to the calling thread's loop; through the loop bridge this also ends the toolkit's
// loops on that thread.
void CCoreSheetServices::CloseClient() { platform::MessageLoop::ForCurrentThread().PostQuit(0); }
