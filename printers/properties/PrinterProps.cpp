/*
 * Queries the print system, through the platform wrappers, for what one printer offers (trays,
 * papers with printable areas, resolutions, duplex) and for the defaults in its device mode.
 * GetPrinterProps reads the printer description once through OpenAndRead, takes the port from it
 * and runs each requested query. Each query asks the driver for counts first and then fills
 * buffers of that size, refusing implausible or mismatched counts. The m_bNone flag is set by the
 * tray, paper and resolution queries and read by ReportMissing straight after each one.
 * GetPrinterDefaultProps reads the defaults from the description's device mode and falls back to
 * GetDefaultDevMode.
 */
#include "printers/properties/PrinterProps.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace {

const char kModule[] = "QVPrntProps";

// Driver names come in fixed-width slots; a name stops at its first NUL or at the slot width, so a
// name that fills its slot needs no terminator.
std::string SlotName(const char16_t* slot, int chars) {
  int n = 0;
  while (n < chars && slot[n] != u'\0') {
    ++n;
  }
  return platform::Utf16ToUtf8(std::u16string_view(slot, n));
}

// Zero and negative answers are refused as well as anything above kMaxCapabilityCount (1000000),
// so an empty or failed query reads as implausible.
bool PlausibleCount(int n) { return n > 0 && n <= kMaxCapabilityCount; }

}  // namespace

// Each paper sits in its own heap block, so the returned reference stays valid when later
// additions grow the vector.
PaperInfo& CQVPaperInfoList::Add(int id, int width, int height, const std::string& name) {
  auto paper = std::make_unique<PaperInfo>();
  paper->id = id;
  paper->width = width;
  paper->height = height;
  paper->name = name;
  m_papers.push_back(std::move(paper));
  return *m_papers.back();
}

// Returns a mutable element even from a const list, since only the owning pointers are const.
PaperInfo& CQVPaperInfoList::GetAt(int index) const {
  if (index < 0 || index >= GetSize()) {
    throw std::out_of_range("paper index out of range");
  }
  return *m_papers[index];
}

int CQVPrinterProps::DeviceCapabilities(const char* device, const char* port, WORD capability, void* output,
                                        std::size_t capacity, const DEVMODEW* devMode) {
  // The driver's answer is returned unchanged; the log lines only record failures and outsized
  // counts, and each caller applies its own limits.
  const int result = platform::DeviceCapabilities(device, port, capability, output, capacity, devMode);
  // 0 is an answer: the printer has none of what was asked (no trays, no duplex unit).
  if (result < 0) {
    LogMessage(LOG_ERROR, kModule, "DeviceCapabilities(%s, %s, %d) failed with %s", device ? device : "",
               port ? port : "", capability, platform::LastPrinterErrorText().c_str());
  } else if (result > kMaxCapabilityCount) {
    LogMessage(LOG_ERROR, kModule, "DeviceCapabilities(%s, %s, %d) returned unrealistic value %u.",
               device ? device : "", port ? port : "", capability, static_cast<UINT>(result));
  }
  return result;
}

int CQVPrinterProps::GetDeviceCaps(platform::HDC dc, int index) { return platform::GetDeviceCaps(dc, index); }

bool CQVPrinterProps::ReadPrinterInfo(const std::string& printer, platform::PrinterInfo2& info, DWORD& error,
                                      std::size_t& size) {
  // Outputs and the print system's last error are reset first, so no stale error from an earlier
  // call is reported.
  error = 0;
  size = 0;
  platform::SetLastPrinterError(0);
  if (!platform::GetPrinterInfo2(printer, info)) {
    error = platform::GetLastPrinterError();
    return false;
  }
  size = info.Size();
  // A read that succeeds with a size of 0 or above kMaxPrinterInfoSize is refused with error still
  // 0 and size set. PrinterInfoFault uses that size to tell it apart from a failed read.
  return size > 0 && size <= kMaxPrinterInfoSize;
}

bool CQVPrinterProps::ReadPrinterStatus(const std::string& printer, DWORD& status, DWORD& error) {
  status = 0;
  error = 0;
  platform::SetLastPrinterError(0);
  if (!platform::GetPrinterStatus(printer, status)) {
    error = platform::GetLastPrinterError();
    return false;
  }
  return true;
}

// Reports the size read even on refusal, for DevModeFault; devMode receives the bytes only when
// every check passes, and stays empty otherwise.
bool CQVPrinterProps::ReadDevMode(const std::string& printer, std::vector<BYTE>& devMode, std::size_t& size) {
  devMode.clear();
  size = 0;
  std::vector<BYTE> bytes;
  if (!platform::GetDocumentProperties(printer, bytes)) {
    return false;
  }
  size = bytes.size();
  if (size == 0 || size > kMaxDevModeSize || size < sizeof(DEVMODEW)) {
    return false;
  }
  DEVMODEW dm;
  // The public part is copied out of the byte buffer instead of being read in place, so the
  // buffer's alignment does not matter.
  std::memcpy(&dm, bytes.data(), sizeof dm);
  // The declared public size plus the driver data must fit in what was read. Example: dmSize 250
  // with 100 bytes of driver data in a 300-byte buffer is refused.
  if (dm.dmSize < sizeof(DEVMODEW) || static_cast<std::size_t>(dm.dmSize) + dm.dmDriverExtra > size) {
    return false;
  }
  devMode = std::move(bytes);
  return true;
}

// Size 0 means the spooler call itself failed, so its error text explains it; otherwise the size
// alone is the reason.
std::string CQVPrinterProps::PrinterInfoFault(std::size_t size) {
  if (size == 0) {
    return platform::LastPrinterErrorText();
  }
  return "a description of " + std::to_string(size) + " bytes (more than " + std::to_string(kMaxPrinterInfoSize) + ")";
}

std::string CQVPrinterProps::DevModeFault(std::size_t size) {
  if (size == 0) {
    return platform::LastPrinterErrorText();
  }
  return "a device mode of " + std::to_string(size) + " bytes that does not hold together";
}

BOOL CQVPrinterProps::OpenAndRead(const std::string& printer, platform::PrinterInfo2& info) {
  DWORD error = 0;
  std::size_t size = 0;
  if (!ReadPrinterInfo(printer, info, error, size)) {
    // Picks the message by size: 0 means the printer could not be opened or read, anything else
    // means the description was implausibly large.
    LogMessage(LOG_ERROR, kModule,
               size == 0 ? "OpenPrinter for printer '%s' failed with %s."
                         : "GetPrinter(2) for printer '%s' failed with %s.",
               printer.c_str(), PrinterInfoFault(size).c_str());
    return FALSE;
  }
  return TRUE;
}

BOOL CQVPrinterProps::GetPrinterProps(const std::string& printer, CTrayList* trays, CQVPaperInfoList* papers,
                                      CResolutionList* resolutions, int* duplexCapable) {
  if (printer.empty()) {
    return FALSE;
  }
  try {
    LogMessage(LOG_INFO, kModule, "Requesting properties from printer '%s'.", printer.c_str());
    // Lives until the method returns, spanning every query below.
    platform::PrinterCapsGather gather(printer);
    platform::PrinterInfo2 info;
    if (!OpenAndRead(printer, info)) {
      return FALSE;
    }
    // Points into info, so it is valid only while info lives, which covers all the queries here.
    const char* port = info.port.c_str();
    // Missing trays, papers or resolutions are only logged and the call still succeeds; only a
    // failed duplex query returns FALSE.
    if (trays != nullptr && !GetTrays(*trays, printer.c_str(), port)) {
      ReportMissing(printer, "trays", "Could not get printers trays.");
    }
    if (papers != nullptr && !GetPapers(*papers, printer.c_str(), port)) {
      ReportMissing(printer, "papers", "Could not get printers papers");
    }
    if (resolutions != nullptr && !GetResolutions(*resolutions, printer.c_str(), port)) {
      ReportMissing(printer, "resolutions", "Could not get printers resolutions");
    }
    // GetDuplexCapability fails only for a null argument, so this branch is reached only through
    // one.
    if (duplexCapable != nullptr && !GetDuplexCapability(duplexCapable, printer.c_str(), port)) {
      LogMessage(LOG_ERROR, kModule, "Could not get Printers Duplex Capability");
      return FALSE;
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "OutOfMemory exception occurred while requesting printer properties.");
    return FALSE;
  }
}

// Must follow the query it reports on directly, because every tray, paper or resolution query
// overwrites m_bNone.
void CQVPrinterProps::ReportMissing(const std::string& printer, const char* group, const char* warning) {
  if (m_bNone) {
    LogMessage(LOG_INFO, kModule, "Printer '%s' has no %s.", printer.c_str(), group);
  } else {
    LogMessage(LOG_WARNING, kModule, "%s", warning);
  }
}

BOOL CQVPrinterProps::GetTrays(CTrayList& trays, const char* printer, const char* port) {
  if (printer == nullptr || port == nullptr) {
    return FALSE;
  }
  // Entries are appended, never cleared; success means at least one tray was added by this call.
  const std::size_t before = trays.size();
  m_bNone = FALSE;
  try {
    const int names = DeviceCapabilities(printer, port, platform::DC_BINNAMES, nullptr, 0, nullptr);
    const int numbers = DeviceCapabilities(printer, port, platform::DC_BINS, nullptr, 0, nullptr);
    // The printer counts as having no trays only when both answers are 0. A 0 for one and a count
    // for the other leaves m_bNone FALSE, so ReportMissing warns.
    m_bNone = names == 0 && numbers == 0 ? TRUE : FALSE;
    if (!PlausibleCount(names) || !PlausibleCount(numbers)) {
      return FALSE;
    }
    if (names != numbers) {
      LogMessage(LOG_ERROR, kModule, "Printer '%s' at port '%s' returned invalid capabilities (TrayNames=%i, TrayIndexes=%i)",
                 printer, port, names, numbers);
      return FALSE;
    }
    LogMessage(LOG_INFO, kModule, "Printer '%s' at port '%s' supports %i trays.", printer, port, names);
    std::vector<char16_t> nameBuffer(static_cast<std::size_t>(names) * platform::kBinNameChars);
    std::vector<WORD> numberBuffer(static_cast<std::size_t>(numbers));
    // The second pass must fill exactly as many items as the first pass counted; any other answer
    // rejects the whole list.
    if (DeviceCapabilities(printer, port, platform::DC_BINNAMES, nameBuffer.data(), names, nullptr) != names ||
        DeviceCapabilities(printer, port, platform::DC_BINS, numberBuffer.data(), numbers, nullptr) != numbers) {
      LogMessage(LOG_ERROR, kModule, "Printer '%s' at port '%s' returned invalid capabilities.", printer, port);
      return FALSE;
    }
    for (int i = 0; i < names; ++i) {
      // Tray i pairs the i-th bin number with the i-th name slot, which starts kBinNameChars
      // characters further on per tray.
      trays.push_back(Tray{numberBuffer[i], SlotName(&nameBuffer[i * platform::kBinNameChars], platform::kBinNameChars)});
    }
    return trays.size() > before ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "OutOfMemory exception occurred while requesting trays.");
    // Trays pushed before the allocation failure are kept and count as success.
    return trays.size() > before ? TRUE : FALSE;
  }
}

BOOL CQVPrinterProps::GetPapers(CQVPaperInfoList& papers, const char* printer, const char* port) {
  if (printer == nullptr || port == nullptr) {
    return FALSE;
  }
  const int before = papers.GetSize();
  m_bNone = FALSE;
  try {
    const int names = DeviceCapabilities(printer, port, platform::DC_PAPERNAMES, nullptr, 0, nullptr);
    const int sizes = DeviceCapabilities(printer, port, platform::DC_PAPERSIZE, nullptr, 0, nullptr);
    const int numbers = DeviceCapabilities(printer, port, platform::DC_PAPERS, nullptr, 0, nullptr);
    // As with trays, "none" needs all three answers to be 0.
    m_bNone = names == 0 && sizes == 0 && numbers == 0 ? TRUE : FALSE;
    if (!PlausibleCount(names) || !PlausibleCount(sizes) || !PlausibleCount(numbers)) {
      return FALSE;
    }
    if (names != sizes || names != numbers) {
      LogMessage(LOG_ERROR, kModule,
                 "Printer '%s' at port '%s' returned invalid capabilities (PaperNames=%i, PaperIndexes=%i, PaperSizes=%i)",
                 printer, port, names, numbers, sizes);
      return FALSE;
    }
    LogMessage(LOG_INFO, kModule, "Printer '%s' at port '%s' supports %i papers.", printer, port, names);
    std::vector<char16_t> nameBuffer(static_cast<std::size_t>(names) * platform::kPaperNameChars);
    std::vector<platform::POINT> sizeBuffer(static_cast<std::size_t>(sizes));
    std::vector<WORD> numberBuffer(static_cast<std::size_t>(numbers));
    if (DeviceCapabilities(printer, port, platform::DC_PAPERNAMES, nameBuffer.data(), names, nullptr) != names ||
        DeviceCapabilities(printer, port, platform::DC_PAPERSIZE, sizeBuffer.data(), sizes, nullptr) != sizes ||
        DeviceCapabilities(printer, port, platform::DC_PAPERS, numberBuffer.data(), numbers, nullptr) != numbers) {
      LogMessage(LOG_ERROR, kModule, "Printer '%s' at port '%s' returned invalid capabilities.", printer, port);
      return FALSE;
    }
    // Papers are gathered in a local list so that GetPrintableArea measures only the papers found
    // by this call.
    CQVPaperInfoList found;
    for (int i = 0; i < names; ++i) {
      found.Add(numberBuffer[i], sizeBuffer[i].x, sizeBuffer[i].y,
                SlotName(&nameBuffer[static_cast<std::size_t>(i) * platform::kPaperNameChars], platform::kPaperNameChars));
    }
    // The papers are appended even when measuring fails, with unknown areas of -1; the call still
    // returns FALSE then.
    const BOOL measured = GetPrintableArea(found, printer);
    for (int i = 0; i < found.GetSize(); ++i) {
      const PaperInfo& p = found.GetAt(i);
      PaperInfo& added = papers.Add(p.id, p.width, p.height, p.name);
      added.areaLeft = p.areaLeft;
      added.areaTop = p.areaTop;
      added.areaWidth = p.areaWidth;
      added.areaHeight = p.areaHeight;
    }
    if (!measured) {
      return FALSE;
    }
    LogMessage(LOG_INFO, kModule, "Number of found paper entries: %u.", static_cast<UINT>(papers.GetSize()));
    return papers.GetSize() > before ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "OutOfMemory exception occurred while requesting papers.");
    return papers.GetSize() > before ? TRUE : FALSE;
  }
}

// Fails without touching the papers when the printer cannot be read or has no default device mode.
// Otherwise it measures each paper in turn, and a paper whose device context fails or looks wrong
// gets an unknown area while the rest go on.
BOOL CQVPrinterProps::GetPrintableArea(CQVPaperInfoList& papers, const std::string& printer) {
  platform::PrinterInfo2 info;
  if (!platform::GetPrinterInfo2(printer, info)) {
    LogMessage(LOG_ERROR, kModule, "OpenPrinter for printer '%s' failed with %s.", printer.c_str(),
               platform::LastPrinterErrorText().c_str());
    return FALSE;
  }
  const std::vector<BYTE> devMode = GetDefaultDevMode(printer);
  if (devMode.empty()) {
    return FALSE;
  }
  for (int i = 0; i < papers.GetSize(); ++i) {
    PaperInfo& paper = papers.GetAt(i);
    // Each paper is measured as itself: its number named, a custom length and width cleared.
    DEVMODEW dm;
    // Each paper starts from a fresh copy of the default device mode's public part, so no earlier
    // paper's settings carry over.
    std::memcpy(&dm, devMode.data(), sizeof dm);
    dm.dmPaperSize = static_cast<std::int16_t>(paper.id);
    dm.dmOrientation = DMORIENT_PORTRAIT;
    dm.dmPaperLength = 0;
    dm.dmPaperWidth = 0;
    dm.dmFields = (dm.dmFields | DM_PAPERSIZE | DM_ORIENTATION) & ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
    platform::HDC dc = platform::CreatePrinterDC(printer.c_str(), &dm);
    if (dc == nullptr) {
      LogMessage(LOG_ERROR, kModule, "CreateDC for printer '%s' failed with %s.", printer.c_str(),
                 platform::LastPrinterErrorText().c_str());
      paper.ClearPrintableArea();
      continue;
    }
    const int logX = GetDeviceCaps(dc, platform::LOGPIXELSX);
    const int logY = GetDeviceCaps(dc, platform::LOGPIXELSY);
    const int horz = GetDeviceCaps(dc, platform::HORZRES);
    const int vert = GetDeviceCaps(dc, platform::VERTRES);
    if (logX <= 0 || logY <= 0 || horz <= 0 || vert <= 0) {
      LogMessage(LOG_ERROR, kModule, "Retrieved illegal device context data from printer '%s'.", printer.c_str());
      paper.ClearPrintableArea();
    } else {
      const long long offX = GetDeviceCaps(dc, platform::PHYSICALOFFSETX);
      const long long offY = GetDeviceCaps(dc, platform::PHYSICALOFFSETY);
      // Device pixels become tenths of a millimetre as pixels * 254 / dpi. Example: 4800 pixels at
      // 600 dpi give 2032, that is 203.2 mm. Offsets are 64-bit so the product cannot overflow
      // int.
      paper.areaLeft = static_cast<int>(offX * 254 / logX);
      paper.areaTop = static_cast<int>(offY * 254 / logY);
      paper.areaWidth = static_cast<int>(static_cast<long long>(horz) * 254 / logX);
      paper.areaHeight = static_cast<int>(static_cast<long long>(vert) * 254 / logY);
    }
    // Released whether the data was usable or not; only a failed creation skips it.
    platform::DeleteDC(dc);
  }
  // TRUE even when some papers ended with an unknown area.
  return TRUE;
}

BOOL CQVPrinterProps::GetResolutions(CResolutionList& resolutions, const char* printer, const char* port) {
  if (printer == nullptr || port == nullptr) {
    return FALSE;
  }
  const std::size_t before = resolutions.size();
  m_bNone = FALSE;
  try {
    const int n = DeviceCapabilities(printer, port, platform::DC_ENUMRESOLUTIONS, nullptr, 0, nullptr);
    m_bNone = n == 0 ? TRUE : FALSE;
    if (!PlausibleCount(n)) {
      return FALSE;
    }
    // The driver answers with one pair of LONGs per resolution, x then y. Example: n = 2 fills
    // {300, 300, 600, 600}.
    std::vector<LONG> buffer(static_cast<std::size_t>(n) * 2);
    if (DeviceCapabilities(printer, port, platform::DC_ENUMRESOLUTIONS, buffer.data(), n, nullptr) != n) {
      LogMessage(LOG_ERROR, kModule, "Printer '%s' at port '%s' returned invalid resolutions.", printer, port);
      return FALSE;
    }
    for (int i = 0; i < n; ++i) {
      resolutions.push_back(Resolution{buffer[2 * i], buffer[2 * i + 1]});
    }
    return resolutions.size() > before ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "OutOfMemory exception occurred while requesting resolutions.");
    return resolutions.size() > before ? TRUE : FALSE;
  }
}

BOOL CQVPrinterProps::GetDuplexCapability(int* out, const char* printer, const char* port) {
  if (printer == nullptr || port == nullptr || out == nullptr) {
    return FALSE;
  }
  *out = DeviceCapabilities(printer, port, platform::DC_DUPLEX, nullptr, 0, nullptr) == 1 ? 1 : 0;
  return TRUE;
}

// Empty for an empty name or a refused device mode; the refusal is logged with DevModeFault's
// reason.
std::vector<BYTE> CQVPrinterProps::GetDefaultDevMode(const std::string& printer) {
  std::vector<BYTE> devMode;
  std::size_t size = 0;
  if (printer.empty()) {
    return devMode;
  }
  if (!ReadDevMode(printer, devMode, size)) {
    LogMessage(LOG_ERROR, kModule, "DocumentProperties for printer '%s' failed with %s.", printer.c_str(),
               DevModeFault(size).c_str());
    devMode.clear();
  }
  return devMode;
}

BOOL CQVPrinterProps::GetPrinterDefaultProps(const std::string& printer, CTrayList* defaultTray,
                                             CQVPaperInfoList* defaultPaper, CResolutionList* defaultResolution,
                                             int* defaultDuplex) {
  if (printer.empty()) {
    return FALSE;
  }
  try {
    LogMessage(LOG_INFO, kModule, "Requesting default properties from printer '%s'.", printer.c_str());
    platform::PrinterCapsGather gather(printer);
    platform::PrinterInfo2 info;
    if (!OpenAndRead(printer, info)) {
      return FALSE;
    }
    std::vector<BYTE> devMode = info.devMode;
    // The description's own device mode is used when it holds at least the public part. Otherwise
    // one is read separately, and when that also fails the call succeeds with nothing filled in.
    if (devMode.size() < sizeof(DEVMODEW)) {
      devMode = GetDefaultDevMode(printer);
      if (devMode.empty()) {
        return TRUE;
      }
    }
    DEVMODEW dm;
    std::memcpy(&dm, devMode.data(), sizeof dm);
    if (defaultPaper != nullptr) {
      // Width and length are taken as stored, whatever dmFields says; the name is left empty.
      defaultPaper->Add(dm.dmPaperSize, dm.dmPaperWidth, dm.dmPaperLength, std::string());
    }
    // A device mode that names no source has no default tray.
    if (defaultTray != nullptr && (dm.dmFields & DM_DEFAULTSOURCE)) {
      // Inserted at the front, so the default comes before any trays already in the list.
      defaultTray->insert(defaultTray->begin(), Tray{static_cast<WORD>(dm.dmDefaultSource), std::string()});
    }
    if (defaultDuplex != nullptr) {
      *defaultDuplex = 1;
      if (dm.dmFields & DM_DUPLEX) {
        *defaultDuplex = dm.dmDuplex == DMDUP_VERTICAL ? 8 : dm.dmDuplex == DMDUP_HORIZONTAL ? 4 : 1;
      }
    }
    if (defaultResolution != nullptr) {
      // The full pair: a printer of 600 x 1200 dpi has its default found among its resolutions.
      const LONG y = dm.dmYResolution;
      // Example: dmPrintQuality 600 with dmYResolution 1200 gives {600, 1200}. With no usable
      // print quality and dmYResolution 300, the result is {300, 300}. A non-positive x adds
      // nothing.
      const LONG x = (dm.dmFields & DM_PRINTQUALITY) && dm.dmPrintQuality > 0 ? dm.dmPrintQuality : y;
      if (x > 0) {
        defaultResolution->push_back(Resolution{x, y > 0 ? y : x});
      }
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "OutOfMemory exception occurred while requesting printer properties.");
    return FALSE;
  }
}
