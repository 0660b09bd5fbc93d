// CChannelLibrary: the print client inside a host process. The host starts it (Initialize),
// opens numbered connections, hands over what the print server sent, reads the replies, closes
// the connections and stops it (Finalize). All client work runs on the library thread, which
// owns the hidden window, timer 1, the configuration, the printer list and every engine; the
// connection calls only post to that window and return at once, and reads copy from a
// connection's outgoing queue on the caller's thread; an event tells the host when there is
// something to read.
//
// When the display ends under the library thread, the library goes on without tray icon, boxes
// and settings until Finalize; the toolkit, which would end the whole process from that thread,
// never gets it back, so after its shut-down the thread stays parked to the process's end.
//
// Every call reports failure by its result and a Windows error code that the caller's thread
// reads with GetLastErrorDLL: 87 bad argument or unknown id, 21 not started, 8 out of memory,
// 1400 when the library thread can no longer take the message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel_library/connections/VCConnTable.h"
#include "channel_library/host/ChannelWnd.h"
#include "platform/text/WinTypes.h"

class CQvnclntAppImp;

namespace platform {
class Event;
class MessageLoop;
class Spooler;
}

constexpr DWORD ERROR_INVALID_PARAMETER_DLL = 87;
constexpr DWORD ERROR_NOT_READY_DLL = 21;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY_DLL = 8;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE_DLL = 1400;
// The print system could not be read (it did not answer, or refused).
constexpr DWORD ERROR_PRINT_SYSTEM_UNAVAILABLE_DLL = 1722;

// The error code of the calling thread's last failed call.
DWORD GetChannelLastError();
void SetChannelLastError(DWORD error);

class CChannelLibrary {
 public:
  // The printers come from `spooler` (null: the print system's), which outlives the library.
  explicit CChannelLibrary(platform::Spooler* spooler = nullptr);
  // A host that leaves without Finalize: the library thread is stopped here. Never on the library
  // thread itself.
  ~CChannelLibrary();
  CChannelLibrary(const CChannelLibrary&) = delete;
  CChannelLibrary& operator=(const CChannelLibrary&) = delete;

  // Chooses the library's language module as the programs choose theirs, starts the library
  // thread and waits until it runs (TRUE) or its start-up failed (FALSE).
  // Only mode 1 exists; a second start while a thread runs, or while a failed one still awaits
  // Finalize, is refused at once.
  BOOL Initialize(UINT mode);
  // Stops the library thread and waits until it has ended in order. FALSE when there is none.
  BOOL Finalize();
  // 0 not started, 1 running, -1 the start-up failed.
  int GetState() const { return m_state.load(); }
  // Whether the calling thread is the library thread.
  bool IsLibraryThread() const { return m_libraryThreadId.load() == std::this_thread::get_id(); }

  // What a host waits for instead of asking the connections again and again: a descriptor that
  // becomes readable whenever a connection has queued a reply. The host takes the signal (reads
  // the descriptor's 8-byte count) and then reads each connection until it has nothing more. The
  // descriptor stays the same for the library's life. -1 with error 21 before the first Initialize.
  int GetReplyEvent();

  BOOL OpenEx(UINT_PTR* id);
  BOOL SendEx(UINT_PTR id, const BYTE* data, UINT length);
  BOOL ReceiveEx(UINT_PTR id, BYTE* buffer, UINT size, UINT* received);
  BOOL CloseEx(UINT_PTR id);

  // The one connection of the legacy calls: 0 / -1.
  int Open();
  int Send(int length, const BYTE* data);
  int Receive(BYTE* buffer, int size, UINT* received);
  int Close();

  // The settings entry that a launcher calls with its command line (white space around it does
  // not count): empty starts the client on the calling thread, shows its settings sheet there and
  // returns once the sheet has closed, with everything shut down again (without a display nothing
  // is shown); "running" (any case) asks the running client, the library in a host or the desktop
  // program, to show its settings. Refused while the library thread runs; the language module is
  // chosen first, as by Initialize. The calling thread's last error is 0 when something was shown
  // or asked for, else why not (21 no display or refused, 1400 no running client, 87 another text).
  void Setup(const std::u16string& commandLine);
  // The 8-bit form: the command line is converted first (an unreadable one counts as empty).
  void Setup(const char* commandLine);

  // Posts to the hidden window (as the tray icon and the exports do); FALSE with error 21 when the
  // library thread does not run.
  BOOL PostToMainWnd(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  // How the library thread has left: it returned, or it stays parked after its display ended
  // under it (the display library would have ended the process from inside; the thread can go
  // back into it no more).
  enum class ThreadEnd { Running, Returned, Parked };
  struct LibraryThread;

  // The library thread: the client's start-up (hidden window, core, timer 1, and for mode 1 the
  // printer list and the tray icon), its message loop until Finalize, and its shut-down.
  void DllThreadProc(UINT mode);
  // The library thread's shut-down, from where it stands: each step runs once, also when the
  // display ends in the middle of one.
  void EndLibraryThread(LibraryThread& parts);
  // On the library thread, in place of the display library's end of the process: the library
  // goes on without its display until Finalize (when it was serving), ends in order, reports its
  // end and stays parked. Never returns.
  [[noreturn]] void OnDisplayEnded(const std::string& why, const std::string& display);
  void ReportThreadEnd(ThreadEnd how);
  // The settings entry's sheet in the calling thread; returns once it has closed.
  // 0 when the sheet was shown, else why not.
  DWORD RunSettingsEntry();
  BOOL HasMainWnd();

  platform::Spooler* m_pSpooler;
  // The export lock: the thread object, Initialize and Finalize.
  std::mutex m_exportLock;
  std::thread m_thread;
  std::atomic<int> m_state{0};
  // The settings entry's start-up runs on a caller's thread: no library thread meanwhile.
  bool m_bSetupRunning = false;
  // Set while Finalize stops the thread: reads fail from then on.
  std::atomic<bool> m_bStopping{false};
  // The host leaves without Finalize: the process is ending under the library thread.
  std::atomic<bool> m_bProcessEnding{false};
  std::atomic<std::thread::id> m_libraryThreadId{};
  // Guards the state's changes and the thread's end, which the condition announces.
  std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
  ThreadEnd m_threadEnd = ThreadEnd::Running;
  // What the library thread runs on while it lives (on the library thread only).
  LibraryThread* m_pThreadParts = nullptr;
  // Signalled whenever a connection queues a reply; made by the first Initialize.
  std::unique_ptr<platform::Event> m_pReplyEvent;
  // The application lock: the main window and its loop.
  std::mutex m_appLock;
  CChannelWnd* m_pMainWnd = nullptr;
  platform::MessageLoop* m_pLoop = nullptr;
  CVCConnTable m_table;
  CVCDataInbox m_inbox;
  // The legacy calls' connection, under the legacy lock.
  std::mutex m_legacyLock;
  UINT_PTR m_legacyId = 0;
};
