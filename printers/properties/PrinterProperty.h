// CPrinterProperty: gathers one printer's properties and writes the printer-properties entry that
// servers receive (also in its empty and zipped-PPD forms), and cuts a stored full entry down to
// what one request asks for.
//
// Entry: u32 length of the rest, u32 version 6, u32 default duplex, then six sections (trays,
// papers, resolutions, comment and location, colour, advanced capabilities), each a run of
// NUL-terminated UTF-16LE strings closed by one more NUL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/ParamSet.h"
#include "platform/print/DeviceCaps.h"
#include "printers/properties/AdvMemFile.h"
#include "printers/properties/ParamSetPtr.h"
#include "printers/properties/PrinterProps.h"
#include "printers/properties/PropsRequest.h"

class CPTWrapper;

struct PrinterPropsInfo {
  std::string name;
  CTrayList trays;
  CQVPaperInfoList papers;
  CResolutionList resolutions;
  int duplexCapable = 0;
  CTrayList defaultTrays;          // at most one: the default tray
  CQVPaperInfoList defaultPapers;  // at most one: the default paper (only its id is used)
  CResolutionList defaultResolution;
  int defaultDuplex = 1;  // 1, 4 or 8
  int emptyProps = 0;     // 1: an entry without printer data
};

constexpr DWORD kPropsEntryVersion = 6;
constexpr UINT kEmptyEntrySize = 36;
// "AvailableCapabilities" (Int32 id 2) of the capability set.
constexpr BYTE kAvailableCapabilitiesId = 2;
// "AvailableCapabilities" bit of a renderer with the extended interface.
constexpr int kExtendedRendererCapability = 0x800;

class CPrinterProperty {
 public:
  // Without a print-ticket provider the entry carries no finishing capabilities; with one, the
  // printer's are translated with the printer definitions of `customMapperFile` in front.
  explicit CPrinterProperty(std::shared_ptr<CPTWrapper> ticketProvider = nullptr,
                            std::string customMapperFile = {});
  CPrinterProperty(const CPrinterProperty&) = delete;
  CPrinterProperty& operator=(const CPrinterProperty&) = delete;

  // Gathers and writes the entry of one printer; on FALSE the entry is empty.
  BOOL RequestProperties(const std::string& printer, BOOL zippedPpd, const PropsRequest* request);
  BOOL BuildEntry(PrinterPropsInfo& record);
  BOOL WriteCommentSection(const platform::PrinterInfo2& info);
  BOOL GetDevMode(const std::string& printer, std::vector<BYTE>& out);
  BOOL WriteColorSection(const std::string& printer);
  BOOL GetAdvancedCapabilities(const std::string& printer);
  BOOL WriteAdvancedCaps(const std::string& printer);
  // Writes the zipped-PPD entry from the PPD that the print system has for this printer.
  BOOL FlushZippedPpd(const std::string& printer);
  static BOOL CompressBuffer(const BYTE* data, UINT size, std::vector<BYTE>& out);

  // Writes into `out` the stored full entry cut down to the request.
  static BOOL CopyFiltered(const CAdvMemFile& entry, CAdvMemFile& out, const PropsRequest& request);
  // Filters the advanced-capabilities items (each ending in NUL, the run ended by an empty item).
  static BOOL GetClearCapabilitiesString(std::u16string_view capsText, const PropsRequest& request,
                                         std::u16string& out);
  // A new capability set (id 0) with its descriptions and "AvailableCapabilities" 0.
  static std::unique_ptr<Quorvane::QVAutolink::Protocol::CParamSet> CreateCapabilitySet();
  // Set once at start-up: the bound renderer offers its extended interface, which every entry
  // announces with the capability bit 0x800.
  static void SetRendererExtended(BOOL extended);

  CAdvMemFile& GetEntry() { return m_entry; }

 private:
  void WriteDword(DWORD value);
  void WriteString(const std::string& utf8);
  void WriteNul(int count = 1);
  void WriteChars(std::u16string_view text);
  // Ends a section: one more NUL after its strings, or two NULs when it has none.
  void CloseSection(bool hasStrings);
  void PatchLength();

  CAdvMemFile m_entry{1024};
  // The capability set, created with the builder and owned by it.
  CParamSetPtr m_capabilities;
  std::shared_ptr<CPTWrapper> m_ticketProvider;
  std::string m_customMapperFile;
};
