// What a printer can do, as the client's property queries ask for it: paper, input slots,
// resolutions, duplex and colour read from the printer's PPD as CUPS provides it, the default
// settings as a device mode, printer device contexts with their metrics, and the printer's
// description (comment, location, port, state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/print/DevMode.h"
#include "platform/text/WinTypes.h"

namespace platform {

// Device capability queries.
constexpr WORD DC_PAPERS = 2;
constexpr WORD DC_PAPERSIZE = 3;
constexpr WORD DC_BINS = 6;
constexpr WORD DC_DUPLEX = 7;
constexpr WORD DC_BINNAMES = 12;
constexpr WORD DC_ENUMRESOLUTIONS = 13;
constexpr WORD DC_PAPERNAMES = 16;
constexpr WORD DC_COLORDEVICE = 32;

// Characters per name slot of DC_BINNAMES and DC_PAPERNAMES.
constexpr int kBinNameChars = 24;
constexpr int kPaperNameChars = 64;

// Device-context metrics.
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr int NUMCOLORS = 24;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int PHYSICALWIDTH = 110;
constexpr int PHYSICALHEIGHT = 111;
constexpr int PHYSICALOFFSETX = 112;
constexpr int PHYSICALOFFSETY = 113;

struct POINT {
  LONG x;
  LONG y;
};

struct PaperCaps {
  std::int16_t id = 0;  // paper number
  std::string keyword;  // PPD PageSize choice
  std::string name;     // shown name
  LONG width = 0;       // tenths of a millimetre, portrait
  LONG height = 0;
  // Media size and imageable area in points, origin bottom left (as the PPD gives them).
  double widthPt = 0, lengthPt = 0;
  double left = 0, bottom = 0, right = 0, top = 0;
};

struct BinCaps {
  std::int16_t id = 0;  // bin number
  std::string keyword;  // PPD InputSlot choice
  std::string name;
};

struct PrinterCaps {
  std::vector<PaperCaps> papers;
  std::vector<BinCaps> bins;
  std::vector<std::pair<LONG, LONG>> resolutions;  // (x, y) dpi
  bool duplex = false;
  bool colorDevice = false;
  int defaultPaper = -1;  // index into papers
  int defaultBin = -1;    // index into bins
  std::pair<LONG, LONG> defaultResolution{0, 0};
  std::int16_t defaultDuplex = DMDUP_SIMPLEX;
  bool hasDuplexOption = false;
  bool defaultColor = false;

  const PaperCaps* FindPaper(std::int16_t id) const;
};

struct PrinterRecord;

// While a gather of a printer is open on a thread, every query of that thread about the printer
// (capabilities, description, default device mode, device contexts) is answered from one read of
// it. Without one, each query reads the printer. Either way, capabilities are read from the print
// system only when the printer's configuration changed since they were read last (in this
// process); otherwise one request for the printer's description is all a read costs.
class PrinterCapsGather {
 public:
  explicit PrinterCapsGather(std::string printer);
  ~PrinterCapsGather();
  PrinterCapsGather(const PrinterCapsGather&) = delete;
  PrinterCapsGather& operator=(const PrinterCapsGather&) = delete;

  const std::string& Printer() const { return m_printer; }
  PrinterCapsGather* Outer() const { return m_outer; }
  // The printer as read at the first query of the gather; null when it could not be read.
  std::shared_ptr<const PrinterRecord> Record();

 private:
  std::string m_printer;
  PrinterCapsGather* m_outer;
  std::shared_ptr<const PrinterRecord> m_record;
};

// Appends the papers of IPP media names (as media-supported lists them; names that give no size
// are left out), numbered as a PPD's papers are; `defaultMedia` becomes the default paper.
void AddMediaPapers(const std::vector<std::string>& media, const std::string& defaultMedia, PrinterCaps& caps);
// The printer's PPD, byte for byte as CUPS has it (inside a gather that fetched it, that copy).
// False when there is none.
bool GetPrinterPpd(const std::string& printer, std::string& ppd);

// The default settings of the printer as a device mode (no driver data).
void BuildDefaultDevMode(const std::string& printer, const PrinterCaps& caps, DEVMODEW& dm);

// The spooler's description of a printer.
struct PrinterInfo2 {
  std::string name;
  std::string port;    // device-uri
  std::string driver;  // printer-make-and-model
  std::string comment;
  std::string location;
  DWORD status = 0;  // PRINTER_STATUS_* bits
  std::vector<BYTE> devMode;  // the printer's default device mode; empty without a PPD
  // Size in bytes of the record as the spooler would hand it out (strings as UTF-16, device mode).
  std::size_t Size() const;
};
bool GetPrinterInfo2(const std::string& printer, PrinterInfo2& info);
// The description as this thread's open gather of the printer has read it; false (nothing read)
// when no gather of the printer is open or its read failed.
bool GetGatheredPrinterInfo(const std::string& printer, PrinterInfo2& info);
// The printer's PRINTER_STATUS_* bits from its state and state reasons alone. False
// (GetLastPrinterError set) for an unknown printer or when CUPS does not answer.
bool GetPrinterStatus(const std::string& printer, DWORD& status);

// The printer's current device mode (public part and driver data). False for an unknown printer.
bool GetDocumentProperties(const std::string& printer, std::vector<BYTE>& devMode);

// Answers one capability query the way the system's driver interface does: the number of items,
// written into `output` when it is not null, or -1 (GetLastPrinterError set). `capacity` is the
// number of items `output` has room for (names: slots of kBinNameChars or kPaperNameChars
// characters; resolutions: pairs); a query whose items do not fit fails with
// ERROR_INSUFFICIENT_BUFFER and writes nothing. `port` is unused.
int DeviceCapabilities(const char* device, const char* port, WORD capability, void* output, std::size_t capacity,
                       const DEVMODEW* devMode);
// The same over capabilities already read.
int DeviceCapabilities(const PrinterCaps& caps, WORD capability, void* output, std::size_t capacity);

struct PrinterDC;
using HDC = PrinterDC*;
// A printer device context for the given settings (the printer's defaults for fields not named
// in dmFields). nullptr on failure (unknown printer or paper).
HDC CreatePrinterDC(const char* device, const DEVMODEW* devMode);
// The same over capabilities already read.
HDC CreatePrinterDC(const std::string& device, const PrinterCaps& caps, const DEVMODEW* devMode);
int GetDeviceCaps(HDC dc, int index);
void DeleteDC(HDC dc);

// The error of the last failed call of this interface on this thread.
DWORD GetLastPrinterError();
// Sets it for a failure that the thread's last request to the scheduler tells
// (LastSchedulerErrorText).
void SetLastPrinterError(DWORD error);
// Sets it for a failure of the call itself, which no request to the scheduler tells: its code
// ("errno 2", "PPD status 6") and what happened.
void SetLastPrinterError(DWORD error, const std::string& code, const std::string& cause);
// That failure for a log line, to follow "failed with ": its code and what happened, the
// scheduler's answer or what came instead of one ("IPP status 0x0406: the CUPS scheduler ...
// answered: The printer or class does not exist (IPP status 0x0406 client-error-not-found)",
// "errno 110: the CUPS scheduler ... did not answer: timed out: no answer within 5 s").
std::string LastPrinterErrorText();

}  // namespace platform
