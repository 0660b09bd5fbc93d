// What the connections of the client get from the application core: the configuration values
// and the printer list they read, the spooler, the file printers' queue, the renderer binding,
// the handlers of further commands and the core's hooks. The core builds one context and hands
// it down through the constructors (listener, connection, engine, print output); it outlives
// them all. Tests build their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/output/PrintOutput.h"
#include "platform/loop/WindowMessage.h"
#include "platform/net/LocalPeer.h"
#include "platform/text/WinTypes.h"

class CDocumentWorkers;
class CEventRegistry;
class IGatewayHost;
class CFilePrintQueue;
class CJobMemoryBudget;
class CPrintSystemReads;
class CProtoCommands;
class CProtoTls;
class CQVViewHandler;
class CSpoolSpace;
struct PrinterListRecord;

namespace platform {
class Spooler;
}

// The configuration values the connections read; each is read under the configuration lock.
class IClientSettings {
 public:
  virtual ~IClientSettings() = default;
  // The first byte of every connection: 0x00, or 0x80 in connection-service mode with "MobileOpt".
  virtual BYTE GetClientFlags() = 0;
  // "MobileOpt" in connection-service mode: printer IDs of command headers are ignored.
  virtual BOOL IsMobileMode() = 0;
  // The current printer's name ("UseWDefault" / "SelectedPrinter").
  virtual std::string GetCurrentPrinterName() = 0;
  // "PacketSize", "Bandwidth" (bits per second, 0 unlimited) and "BillingID".
  virtual DWORD GetPacketSize() = 0;
  virtual DWORD GetBandwidth() = 0;
  virtual DWORD GetBillingID() = 0;
  // The configured listening "Port".
  virtual DWORD GetListenPort() = 0;
  // "AppPrinter": a job whose data is PDF is printed from a PDF file.
  virtual bool IsAppPrinterOn() = 0;
  // "TryImpersonification": jobs are handed on in their user's scope.
  virtual BOOL GetTryImpersonation() { return FALSE; }
  // "ConnIdleTimeout": seconds a connection that waits for its peer may go without progress.
  virtual DWORD GetConnIdleTimeout() { return 60; }
  // "SpoolExtractLimit": the most that spool archives and what they extract to may take on disk,
  // all command-1 jobs together, in bytes.
  virtual std::uint64_t GetSpoolExtractLimit() { return 256ull << 20; }
  // "RmtConf": the addresses from elsewhere allowed to configure the client remotely. FALSE when
  // there is no configuration to ask.
  virtual BOOL GetRemoteConfigAddresses(std::vector<std::string>& addresses) {
    addresses.clear();
    return FALSE;
  }
};

// The printer list as the connections read it, with the settings that govern its replies.
class IClientPrinters {
 public:
  virtual ~IClientPrinters() = default;
  // TRUE when the list holds a printer with that ID; its name goes to `name`.
  virtual BOOL GetPrinterName(int printerID, std::string& name) = 0;
  // Whether the printer with that ID is the per-user builds' virtual preview printer.
  virtual bool IsPreviewPrinter(int /*printerID*/) { return false; }
  // The printer for a job. ID < 0 means the current printer: the list's printer whose name equals
  // the configured current printer name exactly, else the first printer of the list. Looked up
  // under the configuration lock, then the printer-list lock. False when the list is empty or no
  // printer has the ID.
  virtual bool FindPrinterForJob(int printerId, int& foundId, std::string& printerName) = 0;
  // The printers in the list's order and the current printer's name (empty when "DefaultState"
  // is off), read under the configuration lock and then the printer-list lock.
  virtual void GetPrinterListRecords(std::vector<PrinterListRecord>& records, std::string& currentPrinterName) = 0;
  // The spooler status and the list's status bits of a printer (-1: the default printer). FALSE
  // when either cannot be read.
  virtual BOOL GetPrinterStatus(int printerId, DWORD& spoolerStatus, DWORD& listStatus) = 0;
  // The printer list's setting revision.
  virtual int GetSettingRevision() = 0;
  // The settings of the printer-property requests, "SendProperties" and "PropertyRequestTimeout"
  // (seconds), read under the configuration lock.
  virtual void GetPropertySettings(BOOL& sendProperties, UINT& timeoutSeconds) = 0;
};

struct CClientContext {
  IClientSettings* config = nullptr;
  IClientPrinters* printers = nullptr;
  // Where raw jobs are printed, and the queue of the PDF and PostScript output files.
  platform::Spooler* spooler = nullptr;
  CFilePrintQueue* filePrintQueue = nullptr;
  // The renderer binding; null or not loaded: EMF jobs fail.
  CQVViewHandler* renderer = nullptr;
  // Where renderer notifications find the engine of their job; null: they find none.
  CEventRegistry* events = nullptr;
  // Handlers of the commands beyond the job data path; null: they are refused.
  CProtoCommands* commands = nullptr;
  // The transport's trashing lock: FALSE locks, TRUE unlocks the periodic checks of every
  // listener while a socket is read. Null: no lock.
  std::function<void(BOOL unlock)> setTrashingLock;
  // The window the renderer posts its notifications to.
  HWND mainWindow = nullptr;
  // The application core's configuration lock; may be null.
  std::recursive_mutex* configLock = nullptr;
  // Milliseconds of a monotonic clock; null: the system's.
  std::function<double()> nowMs;
  // Directory of temporary files (with a trailing '/'); empty: $TMPDIR or /tmp.
  std::string tempDirectory;
  // Takes a temporary file the engine could not delete, so that it is deleted later; null: the
  // file is only logged.
  std::function<void(const std::string& path)> keepTempFile;
  // The disk space that command-1 jobs hold, all connections together; null: command 1 is
  // refused.
  CSpoolSpace* spoolSpace = nullptr;
  // The memory all connections may hold for packets in flight; null: no bound beyond a packet's.
  CJobMemoryBudget* memoryBudget = nullptr;
  // The memory all connections may hold for answers their peers have not taken yet; null: no
  // bound but the progress time-out.
  CJobMemoryBudget* unsentMemory = nullptr;
  // The threads that write raw jobs to the print system, with the bound on documents open at
  // once. Null, or an engine made on a thread without a message loop: the engine writes its jobs
  // itself, on its own thread.
  CDocumentWorkers* documentWorkers = nullptr;
  // The threads that read the print system for the engines: a job header's current printer when
  // that is the print system's default printer, and the printer list of commands 2 and 14. Null,
  // or an engine made on a thread without a message loop: the engine reads it itself, on its own
  // thread.
  CPrintSystemReads* printSystemReads = nullptr;
  // The thread that reloads the printer list for a peer's command 242, one reload at a time, each
  // call to the print system in its own time-out. Null, or an engine made on a thread without a
  // message loop: the reload runs on the engine's thread.
  CPrintSystemReads* printerListReloads = nullptr;
  // Creates the TLS object of an engine; null or returning null: no encryption.
  std::function<std::unique_ptr<CProtoTls>()> createTls;
  // Creates the print output of an engine; null: the spooler's (CPrinterObj over this context).
  std::function<std::unique_ptr<IPrintOutput>()> createPrintOutput;
  // What the connections to the gateway (connection service) need of the core: its settings,
  // reconnections, the connection state and the end of the program. Null: no gateway.
  IGatewayHost* gateway = nullptr;
  // A message box of the connections ("Cannot open temp file"), shown or only logged by the main
  // window's rule; from any thread, and the caller does not wait for it. Null: the text is logged.
  std::function<void(const std::string& text, UINT type)> showMessage;
  // Set once the client has begun to stop: a job that the stop cuts off ended by the client's
  // doing, not its peer's. Null: never.
  const std::atomic<bool>* stopping = nullptr;
  // Finds the owner of the peer's socket when the peer is on this machine; null: the kernel's
  // socket tables are asked (platform::FindLocalPeerUid).
  std::function<bool(const platform::TcpEndpoints& connection, uid_t& uid)> findLocalPeer;

  // The print output of one engine or spool file; null when there is neither a hook nor a
  // spooler with its file queue.
  std::unique_ptr<IPrintOutput> CreatePrintOutput() const;
  // Seconds of the same clock as nowMs.
  std::int64_t NowSeconds() const;
};
