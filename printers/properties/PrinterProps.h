// CQVPrinterProps: asks the print system what one printer offers (trays, papers with printable
// areas, resolutions, duplex unit) and the defaults of its current device mode, all from one read
// of the printer per call. Every answer is tested for plausibility before it is used. The driver is reached only through the overridable
// DeviceCapabilities, GetDeviceCaps and GetPrintableArea, so a derived class can stand in for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/print/DeviceCaps.h"
#include "platform/text/WinTypes.h"

struct Tray {
  WORD id = 0;  // bin number
  std::string name;
};
using CTrayList = std::vector<Tray>;

struct PaperInfo {
  int id = 0;      // paper number
  int width = 0;   // tenths of a millimetre, portrait
  int height = 0;
  std::string name;
  // Printable area in tenths of a millimetre; -1 is unknown.
  int areaLeft = -1;
  int areaTop = -1;
  int areaWidth = -1;
  int areaHeight = -1;

  bool HasPrintableArea() const { return areaLeft >= 0 && areaTop >= 0 && areaWidth >= 0 && areaHeight >= 0; }
  void ClearPrintableArea() { areaLeft = areaTop = areaWidth = areaHeight = -1; }
};

class CQVPaperInfoList {
 public:
  PaperInfo& Add(int id, int width, int height, const std::string& name);
  int GetSize() const { return static_cast<int>(m_papers.size()); }
  // Throws std::out_of_range for an index outside 0..count-1.
  PaperInfo& GetAt(int index) const;

 private:
  std::vector<std::unique_ptr<PaperInfo>> m_papers;
};

// A resolution in dots per inch; its text in the entry is the horizontal number.
struct Resolution {
  LONG x = 0;
  LONG y = 0;
  std::string Text() const { return std::to_string(x); }
  bool operator==(const Resolution&) const = default;
};
using CResolutionList = std::vector<Resolution>;

// Plausibility limits of the print system's answers.
constexpr int kMaxCapabilityCount = 1000000;
constexpr std::size_t kMaxPrinterInfoSize = 1000000;
constexpr std::size_t kMaxDevModeSize = 999999;

class CQVPrinterProps {
 public:
  explicit CQVPrinterProps(const std::string& printer = std::string()) : m_printer(printer) {}
  virtual ~CQVPrinterProps() = default;

  // The overridable driver interface.
  virtual BOOL GetPrintableArea(CQVPaperInfoList& papers, const std::string& printer);
  // `capacity`: the number of items `output` has room for.
  virtual int DeviceCapabilities(const char* device, const char* port, WORD capability, void* output,
                                 std::size_t capacity, const DEVMODEW* devMode);
  virtual int GetDeviceCaps(platform::HDC dc, int index);

  BOOL GetPrinterProps(const std::string& printer, CTrayList* trays, CQVPaperInfoList* papers,
                       CResolutionList* resolutions, int* duplexCapable);
  BOOL GetPrinterDefaultProps(const std::string& printer, CTrayList* defaultTray, CQVPaperInfoList* defaultPaper,
                              CResolutionList* defaultResolution, int* defaultDuplex);

  BOOL GetTrays(CTrayList& trays, const char* printer, const char* port);
  BOOL GetPapers(CQVPaperInfoList& papers, const char* printer, const char* port);
  BOOL GetResolutions(CResolutionList& resolutions, const char* printer, const char* port);
  BOOL GetDuplexCapability(int* out, const char* printer, const char* port);
  // The printer's default device mode (public part and driver data); empty on failure.
  std::vector<BYTE> GetDefaultDevMode(const std::string& printer);

  // The spooler's description of a printer, refused when its size is implausible. `error`
  // receives the reason: the spooler's error, or 0 with `size` set for an implausible size.
  static bool ReadPrinterInfo(const std::string& printer, platform::PrinterInfo2& info, DWORD& error,
                              std::size_t& size);
  // The printer's PRINTER_STATUS_* bits; `error` receives the spooler's error on failure.
  static bool ReadPrinterStatus(const std::string& printer, DWORD& status, DWORD& error);
  // The printer's current device mode, refused when its size is implausible or its layout broken.
  static bool ReadDevMode(const std::string& printer, std::vector<BYTE>& devMode, std::size_t& size);
  // Why ReadPrinterInfo or ReadDevMode refused, from the `size` it gave, to follow "failed with "
  // in a log line: the print system's failure when nothing was read, else the size.
  static std::string PrinterInfoFault(std::size_t size);
  static std::string DevModeFault(std::size_t size);

 private:
  BOOL OpenAndRead(const std::string& printer, platform::PrinterInfo2& info);
  // A group the last query left empty: information when the printer has none (a queue without a
  // driver has no trays), else the warning `warning`.
  void ReportMissing(const std::string& printer, const char* group, const char* warning);

  std::string m_printer;
  // The last query of trays, papers or resolutions found that the printer has none.
  BOOL m_bNone = FALSE;
};
