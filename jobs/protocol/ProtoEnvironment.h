// What a protocol engine needs from the rest of the client: the printer list, the configuration,
// the renderer binding, its print output, the clock and the handlers of further commands. The
// application core installs one environment per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jobs/output/PrintOutput.h"
#include "platform/loop/WindowMessage.h"
#include "platform/text/WinTypes.h"

class CProto;
class CProtoCommands;
class CProtoTls;
class CQVViewHandler;

// Printer IDs and names of the printer list.
class IProtoPrinters {
 public:
  virtual ~IProtoPrinters() = default;
  // TRUE when the list holds a printer with that ID; its name goes to `name`.
  virtual BOOL GetPrinterName(int printerID, std::string& name) = 0;
};

// Configuration values the engine reads.
class IProtoConfig {
 public:
  virtual ~IProtoConfig() = default;
  // The first byte of every connection: 0x00, or 0x80 in connection-service mode with "MobileOpt".
  virtual BYTE GetClientFlags() = 0;
  // "MobileOpt" in connection-service mode: printer IDs of command headers are ignored.
  virtual BOOL IsMobileMode() = 0;
  // The current printer's name ("UseWDefault" / "SelectedPrinter"), at most 255 characters.
  virtual std::string GetCurrentPrinterName() = 0;
  // "PacketSize", "Bandwidth" (bits per second, 0 unlimited) and "BillingID".
  virtual DWORD GetPacketSize() = 0;
  virtual DWORD GetBandwidth() = 0;
  virtual DWORD GetBillingID() = 0;
  // "SpoolExtractLimit": the most a spool archive may extract to, in bytes.
  virtual std::uint64_t GetSpoolExtractLimit() { return 256ull << 20; }
  // "TryImpersonification": jobs are handed on in their user's scope.
  virtual BOOL GetTryImpersonation() { return FALSE; }
};

struct CProtoEnvironment {
  IProtoPrinters* printers = nullptr;
  IProtoConfig* config = nullptr;
  // The renderer binding of the process; null or not loaded: EMF jobs fail.
  CQVViewHandler* renderer = nullptr;
  // Creates the print output each engine embeds.
  std::function<std::unique_ptr<IPrintOutput>()> createPrintOutput;
  // Handlers of the commands beyond the job data path; null: they are refused.
  CProtoCommands* commands = nullptr;
  // Creates the TLS object of an engine; null or returning null: no encryption.
  std::function<std::unique_ptr<CProtoTls>()> createTls;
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
};

// Installs the process's environment (copied). Engines created later use it.
void SetProtoEnvironment(const CProtoEnvironment& environment);
const CProtoEnvironment& GetProtoEnvironment();
