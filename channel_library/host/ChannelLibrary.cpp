#include "channel_library/host/ChannelLibrary.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/core/QvnclntAppImp.h"
#include "channel_library/ui/LibraryToolkit.h"
#include "channel_library/ui/LibraryUserInterface.h"
#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "foundation/text/LanguageModule.h"
#include "jobs/output/LeftHeldJobs.h"
#include "platform/loop/Event.h"
#include "platform/loop/MessageLoop.h"
#include "platform/system/ProcessNotifier.h"
#include "platform/text/TextConv.h"
#include "platform/text/ThreadLocale.h"

namespace {

thread_local DWORD t_lastError = 0;
// The tray tip of the library: the client's name followed by this.
constexpr const char kTrayTipSuffix[] = " VC";

}  // namespace

DWORD GetChannelLastError() { return t_lastError; }
void SetChannelLastError(DWORD error) { t_lastError = error; }

// What the library thread runs on, for its shut-down whichever way it comes.
struct CChannelLibrary::LibraryThread {
  platform::MessageLoop& loop;
  CLibraryToolkit& toolkit;
  std::unique_ptr<CQvnclntAppImp> core;
  std::unique_ptr<CChannelWnd> window;
  bool started = false;
  // In the message loop (until Finalize asks it to end).
  bool serving = false;
  // The next step of the shut-down.
  int endStep = 0;
};

CChannelLibrary::CChannelLibrary(platform::Spooler* spooler) : m_pSpooler(spooler) {
  SetClientBuild(ClientBuild::InProcess);
  // Set only while no library thread runs, and kept from then on.
  m_table.SetReplyNotice([this] {
    if (m_pReplyEvent) m_pReplyEvent->Set();
  });
}

CChannelLibrary::~CChannelLibrary() {
  if (!m_thread.joinable()) return;
  m_bProcessEnding = true;
  Finalize();
}

int CChannelLibrary::GetReplyEvent() {
  std::lock_guard<std::mutex> exportLock(m_exportLock);
  if (!m_pReplyEvent) {
    SetChannelLastError(ERROR_NOT_READY_DLL);
    return -1;
  }
  return m_pReplyEvent->fd();
}

BOOL CChannelLibrary::Initialize(UINT mode) {
  LogMessage(LOG_INFO, "QvnclntApp", "InitializeDLL");
  if (mode != 1) {
    LogMessage(LOG_ERROR, "QvnclntApp", "InitializeDLL: mode %u is not known; only mode 1 starts the client", mode);
    return FALSE;
  }
  std::lock_guard<std::mutex> exportLock(m_exportLock);
  if (m_thread.joinable() || m_state.load() != 0 || m_bSetupRunning) {
    LogMessage(LOG_ERROR, "QvnclntApp",
               "InitializeDLL: the library thread was started before (state %d); FinalizeDLL must come first",
               m_state.load());
    return FALSE;
  }
  m_bStopping = false;
  if (!m_pReplyEvent) {
    try {
      m_pReplyEvent = std::make_unique<platform::Event>();
    } catch (const std::runtime_error& e) {
      LogMessage(LOG_ERROR, "QvnclntApp", "InitializeDLL: no event for the replies: %s (%s)", e.what(),
                 std::strerror(errno));
      return FALSE;
    }
  }
  // The texts, boxes and settings sheet of the library come from its language module, chosen as
  // the programs choose theirs (the library's own file names it).
  SelectLanguageModule();
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_threadEnd = ThreadEnd::Running;
  }
  try {
    m_thread = std::thread([this, mode] {
      m_libraryThreadId = std::this_thread::get_id();
      DllThreadProc(mode);
      ReportThreadEnd(ThreadEnd::Returned);
    });
  } catch (const std::system_error& e) {
    LogMessage(LOG_ERROR, "QvnclntApp", "InitializeDLL: the library thread could not be started: %s", e.what());
    return FALSE;
  }
  std::unique_lock<std::mutex> lock(m_stateLock);
  m_stateChanged.wait(lock, [this] { return m_state.load() != 0; });
  return m_state.load() == 1 ? TRUE : FALSE;
}

BOOL CChannelLibrary::Finalize() {
  LogMessage(LOG_INFO, "QvnclntApp", "FinalizeDLL");
  std::lock_guard<std::mutex> exportLock(m_exportLock);
  if (!m_thread.joinable()) return FALSE;
  m_bStopping = true;
  {
    std::lock_guard<std::mutex> lock(m_appLock);
    if (m_pLoop) m_pLoop->PostQuit(0);
  }
  // The thread ends in order either way; one whose display ended under it cannot return and stays.
  ThreadEnd how;
  {
    std::unique_lock<std::mutex> lock(m_stateLock);
    m_stateChanged.wait(lock, [this] { return m_threadEnd != ThreadEnd::Running; });
    how = m_threadEnd;
  }
  if (how == ThreadEnd::Parked) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
  m_libraryThreadId = std::thread::id();
  m_state = 0;
  m_bStopping = false;
  return TRUE;
}

void CChannelLibrary::ReportThreadEnd(ThreadEnd how) {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // A start-up that did not come through has failed.
    if (m_state.load() == 0) m_state = -1;
    m_threadEnd = how;
  }
  m_stateChanged.notify_all();
}

void CChannelLibrary::DllThreadProc(UINT mode) {
  // The user's character classification for this thread only: the host's locale stays its own.
  const platform::ThreadCtypeLocale locale;
  LogMessage(LOG_INFO, "QvnclntApp", "locale: %s", locale.Name().c_str());
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  // The toolkit lives on this thread as long as the window: tray, boxes and settings.
  CLibraryToolkit toolkit;
  // Should the display end under the toolkit, the thread goes to OnDisplayEnded instead of into
  // the process's end.
  toolkit.SetDisplayEndHandler(
      [this](const std::string& why, const std::string& display) { OnDisplayEnded(why, display); });
  {
    LibraryThread parts{loop, toolkit, std::make_unique<CQvnclntAppImp>(m_pSpooler), nullptr};
    CQvnclntAppImp& core = *parts.core;
    // The renderer's events find their connection in the table.
    core.SetViewJobConnections(&m_table);
    parts.window = std::make_unique<CChannelWnd>(core, m_table, m_inbox);
    core.SetMainWindow(parts.window.get());
    toolkit.Attach(*parts.window);
    m_pThreadParts = &parts;
    LogMessage(LOG_INFO, "QvnclntApp", "QuorClient v%s", QV_VERSION_STRING);
    bool started = core.InitDefault() && m_table.Init() && parts.window->StartTimer();
    // Mode 1 (the only one Initialize lets through) runs the client: what an earlier host of the
    // library left held when it was killed in the middle of a job is cancelled, and the printer
    // list is built.
    if (started && mode == 1) {
      CancelLeftHeldJobs(core.GetSpooler(), ClientBuild::InProcess);
      started = core.CreatePrinterList() != FALSE;
    }
    if (started) {
      parts.window->SetTrayState(TRUE, 1, kTrayTipSuffix);
      std::lock_guard<std::mutex> lock(m_appLock);
      m_pMainWnd = parts.window.get();
      m_pLoop = &loop;
    } else {
      LogMessage(LOG_ERROR, "QvnclntApp", "The library's start-up failed; FinalizeDLL ends it");
    }
    parts.started = started;
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      m_state = started ? 1 : -1;
    }
    m_stateChanged.notify_all();
    if (started) {
      // Timer 1, the connections and the renderer's notifications are served while a box or the
      // settings are open.
      parts.serving = true;
      toolkit.Run(loop);
      parts.serving = false;
    }
    EndLibraryThread(parts);
    m_pThreadParts = nullptr;
  }
  // The toolkit goes last (the display may still end while it goes).
}

void CChannelLibrary::EndLibraryThread(LibraryThread& parts) {
  // Only the toolkit's step can be cut short (by the display's end, which goes on from the next).
  while (parts.endStep < 3) {
    switch (parts.endStep++) {
      case 0:
        // The settings go while the printer list they show is still there. At the process's end
        // (whose toolkit objects may be gone already) the toolkit is left alone.
        if (m_bProcessEnding) {
          LogMessage(LOG_INFO, "QvnclntApp", "The process ends without FinalizeDLL: the toolkit is left as it is");
          parts.toolkit.Abandon(*parts.window);
        } else {
          if (parts.started) parts.window->SetTrayState(FALSE, 1);
          parts.toolkit.Detach(*parts.window);
        }
        break;
      case 1: {
        std::lock_guard<std::mutex> lock(m_appLock);
        m_pMainWnd = nullptr;
        m_pLoop = nullptr;
        break;
      }
      case 2: {
        CQvnclntAppImp& core = *parts.core;
        core.BeginStop();
        core.WaitForPropertyRequestWorkers();
        m_table.CloseAllViewJobs(core.GetRenderer());
        m_table.Shutdown();
        core.Shutdown();
        core.SetMainWindow(nullptr);
        parts.window.reset();
        m_inbox.Clear();
        parts.core.reset();
        break;
      }
    }
  }
}

void CChannelLibrary::OnDisplayEnded(const std::string& why, const std::string& display) {
  LibraryThread* parts = m_pThreadParts;
  const bool goesOn = parts != nullptr && parts->serving && !parts->loop.QuitRequested();
  LogMessage(LOG_ERROR, "QvnclntApp", "The display %s has ended (%s): %s", display.empty() ? "(unnamed)" : display.c_str(),
             why.c_str(),
             goesOn ? "the library goes on without tray icon, boxes and settings" : "the library ends without it");
  if (parts != nullptr) {
    // Its windows and the tray icon went with the display: the window shows nothing any more, and
    // the toolkit is left alone.
    if (parts->endStep == 0) {
      parts->endStep = 1;
      parts->toolkit.Abandon(*parts->window);
    }
    // The connections are served as before, until Finalize (unless it has asked already).
    if (goesOn) parts->loop.Run();
    EndLibraryThread(*parts);
    m_pThreadParts = nullptr;
  }
  LogMessage(LOG_INFO, "QvnclntApp", "The library thread has ended without its display and stays parked");
  ReportThreadEnd(ThreadEnd::Parked);
  // Whatever called the handler would go on into the process's end.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

BOOL CChannelLibrary::HasMainWnd() {
  std::lock_guard<std::mutex> lock(m_appLock);
  return m_pMainWnd != nullptr ? TRUE : FALSE;
}

BOOL CChannelLibrary::PostToMainWnd(UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> lock(m_appLock);
  if (m_pMainWnd == nullptr) {
    SetChannelLastError(ERROR_NOT_READY_DLL);
    return FALSE;
  }
  if (!QvPostMessage(m_pMainWnd, message, wParam, lParam)) {
    SetChannelLastError(ERROR_INVALID_WINDOW_HANDLE_DLL);
    return FALSE;
  }
  return TRUE;
}

BOOL CChannelLibrary::OpenEx(UINT_PTR* id) {
  LogMessage(LOG_INFO, "QvnclntApp", "OpenDLLEx");
  if (id == nullptr) {
    SetChannelLastError(ERROR_INVALID_PARAMETER_DLL);
    return FALSE;
  }
  *id = 0;
  if (!HasMainWnd()) {
    SetChannelLastError(ERROR_NOT_READY_DLL);
    return FALSE;
  }
  const UINT_PTR allocated = m_table.AllocConnectionId();
  if (allocated == 0) {
    SetChannelLastError(ERROR_NOT_ENOUGH_MEMORY_DLL);
    return FALSE;
  }
  LogMessage(LOG_INFO, "QvnclntApp", "Connection %d opened.", static_cast<int>(allocated));
  if (!PostToMainWnd(WM_VCCONN_OPEN, 0, static_cast<LPARAM>(allocated))) {
    // The open never reaches the library thread: nobody will close this id.
    m_table.ReleaseConnectionId(allocated);
    return FALSE;
  }
  *id = allocated;
  SetChannelLastError(0);
  return TRUE;
}

BOOL CChannelLibrary::SendEx(UINT_PTR id, const BYTE* data, UINT length) {
  LogMessage(LOG_INFO, "QvnclntApp", "SendDLLEx");
  if (id == 0 || data == nullptr || length == 0) {
    SetChannelLastError(ERROR_INVALID_PARAMETER_DLL);
    return FALSE;
  }
  if (!HasMainWnd()) {
    SetChannelLastError(ERROR_NOT_READY_DLL);
    return FALSE;
  }
  if (!m_table.IsAllocated(id)) {
    LogMessage(LOG_ERROR, "QvnclntApp", "SendDLLEx: connection %lu is not open; %u bytes refused",
               static_cast<unsigned long>(id), length);
    SetChannelLastError(ERROR_INVALID_PARAMETER_DLL);
    return FALSE;
  }
  VCDataBlock* block = m_inbox.Add(data, length);
  if (block == nullptr) {
    SetChannelLastError(ERROR_NOT_ENOUGH_MEMORY_DLL);
    return FALSE;
  }
  if (!PostToMainWnd(WM_VCCONN_DATA, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(block))) {
    m_inbox.Take(block);
    return FALSE;
  }
  return TRUE;
}

BOOL CChannelLibrary::ReceiveEx(UINT_PTR id, BYTE* buffer, UINT size, UINT* received) {
  if (m_bStopping) {
    SetChannelLastError(ERROR_NOT_READY_DLL);
    return FALSE;
  }
  const std::shared_ptr<CVCConn> conn = m_table.FindConnection(id);
  if (!conn) {
    SetChannelLastError(ERROR_INVALID_PARAMETER_DLL);
    return FALSE;
  }
  return conn->Read(buffer, size, received) == 0 ? TRUE : FALSE;
}

BOOL CChannelLibrary::CloseEx(UINT_PTR id) {
  LogMessage(LOG_INFO, "QvnclntApp", "CloseDLLEx");
  if (id == 0) {
    SetChannelLastError(ERROR_INVALID_PARAMETER_DLL);
    return FALSE;
  }
  if (!HasMainWnd()) {
    SetChannelLastError(ERROR_NOT_READY_DLL);
    return FALSE;
  }
  LogMessage(LOG_INFO, "QvnclntApp", "Connection %d closed.", static_cast<int>(id));
  if (!PostToMainWnd(WM_VCCONN_CLOSE, 0, static_cast<LPARAM>(id))) return FALSE;
  SetChannelLastError(0);
  return TRUE;
}

int CChannelLibrary::Open() {
  LogMessage(LOG_INFO, "QvnclntApp", "OpenDLL");
  std::lock_guard<std::mutex> lock(m_legacyLock);
  if (m_legacyId != 0) CloseEx(std::exchange(m_legacyId, 0));
  return OpenEx(&m_legacyId) ? 0 : -1;
}

int CChannelLibrary::Send(int length, const BYTE* data) {
  LogMessage(LOG_INFO, "QvnclntApp", "SendDLL");
  std::lock_guard<std::mutex> lock(m_legacyLock);
  return m_legacyId != 0 && length >= 0 && SendEx(m_legacyId, data, static_cast<UINT>(length)) ? 0 : -1;
}

int CChannelLibrary::Receive(BYTE* buffer, int size, UINT* received) {
  std::lock_guard<std::mutex> lock(m_legacyLock);
  return m_legacyId != 0 && size >= 0 && ReceiveEx(m_legacyId, buffer, static_cast<UINT>(size), received) ? 0 : -1;
}

int CChannelLibrary::Close() {
  LogMessage(LOG_INFO, "QvnclntApp", "CloseDLL");
  std::lock_guard<std::mutex> lock(m_legacyLock);
  if (m_legacyId != 0) CloseEx(std::exchange(m_legacyId, 0));
  return 0;
}

void CChannelLibrary::Setup(const char* commandLine) {
  // A command line beyond this many characters is not a settings request.
  constexpr std::size_t kMaxCommandLine = 0x3FFFFFFE;
  std::u16string wide;
  if (commandLine != nullptr) {
    const std::string_view text(commandLine);
    if (text.size() <= kMaxCommandLine) wide = platform::Utf8ToUtf16(platform::AnsiToUtf8(text));
  }
  Setup(wide);
}

void CChannelLibrary::Setup(const std::u16string& commandLine) {
  std::string line = platform::Utf16ToUtf8(commandLine);
  const std::size_t first = line.find_first_not_of(" \t\r\n");
  line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
  LogMessage(LOG_INFO, "QvnclntApp", "QVCSetupW \"%s\"", line.c_str());
  {
    std::lock_guard<std::mutex> exportLock(m_exportLock);
    if (m_thread.joinable() || m_state.load() != 0 || m_bSetupRunning) {
      LogMessage(LOG_ERROR, "QvnclntApp", "QVCSetupW: the client runs in this process already; nothing started");
      SetChannelLastError(ERROR_NOT_READY_DLL);
      return;
    }
    m_bSetupRunning = true;
  }
  SelectLanguageModule();
  // The caller learns from the last error whether anything was shown (0) or why not.
  DWORD error = 0;
  if (platform::EqualsNoCaseAscii(line, "running")) {
    // Posted, never sent: a client that does not answer cannot hold the caller. This process has no
    // window of that title, so only another process's client is reached: the library in a host or
    // the desktop program, whichever runs.
    if (platform::ProcessNotifier::PostToTitle(kHiddenWindowTitle, {}, WM_SYSCOMMAND, IDM_CONFIGURATION, 0)) {
      LogMessage(LOG_INFO, "QvnclntApp", "QVCSetupW running: the running client was asked to show its settings");
    } else {
      LogMessage(LOG_ERROR, "QvnclntApp", "QVCSetupW running: no window \"%s\" of this user takes messages",
                 kHiddenWindowTitle);
      error = ERROR_INVALID_WINDOW_HANDLE_DLL;
    }
  } else if (line.empty()) {
    error = RunSettingsEntry();
  } else {
    LogMessage(LOG_ERROR, "QvnclntApp", "QVCSetupW: \"%s\" is no settings request (empty, or \"running\")", line.c_str());
    error = ERROR_INVALID_PARAMETER_DLL;
  }
  std::lock_guard<std::mutex> exportLock(m_exportLock);
  m_bSetupRunning = false;
  SetChannelLastError(error);
}

DWORD CChannelLibrary::RunSettingsEntry() {
  const platform::ThreadCtypeLocale locale;
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();
  CLibraryToolkit toolkit;
  if (!toolkit.IsUsable() || !toolkit.HasDisplay()) {
    // The caller would wait for a sheet that nobody can see or close.
    LogMessage(LOG_ERROR, "QvnclntApp", "QVCSetupW: no display to show the settings on; nothing shown");
    return ERROR_NOT_READY_DLL;
  }
  DWORD error = 0;
  CQvnclntAppImp core(m_pSpooler);
  {
    CChannelWnd window(core, m_table, m_inbox);
    core.SetMainWindow(&window);
    toolkit.Attach(window);
    if (core.InitDefault()) {
      window.SetSettingsClosedHandler([&toolkit] { toolkit.Stop(); });
      // The printers are read while the toolkit runs; then, as a double click on the tray icon,
      // the sheet at its first page. Printers that cannot be read are said in a box.
      core.CreatePrinterListForSettings([&](BOOL built) {
        if (built) QvSendMessage(&window, WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK);
        if (!built) error = ERROR_PRINT_SYSTEM_UNAVAILABLE_DLL;
        if (!built || toolkit.UserInterface() == nullptr || !toolkit.UserInterface()->IsSettingsOpen()) toolkit.Stop();
      });
      toolkit.RunUntilStopped(loop);
      window.SetSettingsClosedHandler({});
    } else {
      LogMessage(LOG_ERROR, "QvnclntApp", "QVCSetupW: the client could not start for its settings");
      error = ERROR_NOT_READY_DLL;
    }
    toolkit.Detach(window);
    core.Shutdown();
    core.SetMainWindow(nullptr);
  }
  return error;
}
