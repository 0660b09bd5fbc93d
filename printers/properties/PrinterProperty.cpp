/*
 * Builds one printer's properties entry into m_entry. RequestProperties gathers trays, papers,
 * resolutions and defaults, refreshes the capability set when the request asks for it, then calls
 * BuildEntry or FlushZippedPpd. BuildEntry writes a placeholder length, the version and the
 * default duplex, then the sections in order, and patches the length at the end. Every failure
 * path closes m_entry, so a failed request leaves it empty. The capability set persists across
 * requests and is reset at the start of GetAdvancedCapabilities.
 */
#include "printers/properties/PrinterProperty.h"

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/config/StdException.h"
#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"
#include "printers/properties/EntryWriter.h"
#include "printers/tickets/CapabilityMapper.h"

using namespace Quorvane::QVAutolink::Protocol;

namespace {

const char kModule[] = "PrinterProperty";

// These descriptions are attached to every new capability set. The count passed in comes from
// std::size, so an entry is added here alone.
const ParamDescription kCapabilityDescriptions[] = {
    {0x12, false, "AvailableCapabilities"}, {0x22, false, "PunchCapabilties"},
    {0x10, false, "PunchDefault"},          {0x60, false, "PunchCapNumHoles"},
    {0x70, false, "PunchDefaultNumHoles"},  {0x32, false, "StapleCapabilties"},
    {0x20, false, "StapleDefault"},         {0x42, false, "StapleMax"},
    {0x11, false, "StapleAngle"},           {0x52, false, "BindCapabilties"},
    {0x30, false, "BindDefault"},           {0x62, false, "BindGutterMin"},
    {0x72, false, "BindGutterMax"},         {0x82, false, "BindGutterDefault"},
    {0x92, false, "NUpPossibilities"},      {0x40, false, "NUpDefault"},
    {0xA2, false, "NUpDirection"},          {0x50, false, "NUpDirDefault"},
};

// Negative values are printed as their unsigned 32-bit bit pattern: -1 becomes "4294967295".
std::string Unsigned(int value) { return std::to_string(static_cast<std::uint32_t>(value)); }

// Shared by every builder in the process and read on each capability request, hence atomic.
std::atomic<bool> g_rendererExtended{false};

}  // namespace

std::unique_ptr<CParamSet> CPrinterProperty::CreateCapabilitySet() {
  auto set = std::make_unique<CParamSet>(0);
  set->SetDescriptions(kCapabilityDescriptions, std::size(kCapabilityDescriptions));
  set->AddInt32(kAvailableCapabilitiesId, 0);
  return set;
}

CPrinterProperty::CPrinterProperty(std::shared_ptr<CPTWrapper> ticketProvider, std::string customMapperFile)
    : m_capabilities(CreateCapabilitySet().release(), true),
      m_ticketProvider(std::move(ticketProvider)),
      m_customMapperFile(std::move(customMapperFile)) {}

void CPrinterProperty::WriteDword(DWORD value) { WriteLe32(m_entry, value); }

void CPrinterProperty::WriteString(const std::string& utf8) {
  const std::string bytes = platform::Utf8ToUtf16LeBytes(utf8, true);
  m_entry.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

// Each NUL is one UTF-16 zero unit of 2 bytes: WriteNul(2) writes 4 zero bytes.
void CPrinterProperty::WriteNul(int count) {
  static const BYTE zeros[8] = {};
  for (int i = 0; i < count; ++i) {
    m_entry.Write(zeros, 2);
  }
}

void CPrinterProperty::WriteChars(std::u16string_view text) { WriteUtf16(m_entry, text); }

void CPrinterProperty::CloseSection(bool hasStrings) { WriteNul(hasStrings ? 1 : 2); }

void CPrinterProperty::PatchLength() { PatchEntryLength(m_entry); }

BOOL CPrinterProperty::RequestProperties(const std::string& printer, BOOL zippedPpd,
                                         const PropsRequest* request) {
  if (printer.empty()) {
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Requesting properties for '%s' ...", printer.c_str());
  // Every query below is answered from one read of the printer.
  platform::PrinterCapsGather gather(printer);
  PrinterPropsInfo record;
  record.name = printer;
  record.emptyProps = request != nullptr && request->EmptyProps != 0 ? 1 : 0;
  LogMessage(LOG_INFO, kModule, "Empty printer properties entry created for printer '%s' ...", printer.c_str());

  // With empty props nothing is gathered, so the tray, paper and resolution lists stay empty and
  // each of their sections is closed with two NULs.
  if (!record.emptyProps) {
    CQVPrinterProps props;
    if (!props.GetPrinterProps(printer, &record.trays, &record.papers, &record.resolutions, &record.duplexCapable)) {
      LogMessage(LOG_ERROR, kModule, "GetPrinterProps failed!");
      m_entry.Close();
      return FALSE;
    }
    if (!props.GetPrinterDefaultProps(printer, &record.defaultTrays, &record.defaultPapers, &record.defaultResolution,
                                      &record.defaultDuplex)) {
      LogMessage(LOG_ERROR, kModule, "GetPrinterDefaultProps failed!");
      m_entry.Close();
      return FALSE;
    }
    LogMessage(LOG_INFO, kModule, "GetPrinterDefaultProps completed.");
  }

  // Capabilities are needed when there is no request at all, or when any of the request's items 3
  // to 8 equals 1.
  bool wantsCaps = request == nullptr;
  for (int i = 3; i <= 8 && !wantsCaps; ++i) {
    wantsCaps = (*request)[i] == 1;
  }
  if (wantsCaps && !GetAdvancedCapabilities(printer)) {
    LogMessage(LOG_ERROR, kModule, "GetAdvancedCapabilities failed!");
    m_entry.Close();
    return FALSE;
  }
  // A zipped-PPD request replaces the record-based entry entirely; BuildEntry is not called for
  // it.
  return zippedPpd ? FlushZippedPpd(printer) : BuildEntry(record);
}

BOOL CPrinterProperty::BuildEntry(PrinterPropsInfo& record) {
  m_entry.Close();
  // This placeholder length is overwritten by PatchLength once the size is known.
  WriteDword(0);
  WriteDword(kPropsEntryVersion);
  // A duplex-capable printer whose default is 1 is reported with 2. Other values pass through
  // unchanged.
  if (record.duplexCapable != 0 && record.defaultDuplex == 1) {
    record.defaultDuplex = 2;
  }
  WriteDword(static_cast<DWORD>(record.defaultDuplex));

  // Trays: with no default tray known, none is marked.
  const bool hasDefaultTray = !record.defaultTrays.empty();
  // Only the first default tray counts, but every tray with that id gets the star.
  const WORD defaultTray = hasDefaultTray ? record.defaultTrays.front().id : 0;
  for (const Tray& tray : record.trays) {
    const bool star = hasDefaultTray && tray.id == defaultTray;
    WriteString((star ? "*" : "") + std::to_string(tray.id) + "," + tray.name);
  }
  CloseSection(!record.trays.empty());

  // Papers: only the first paper of the default number is marked.
  int defaultPaper = record.defaultPapers.GetSize() > 0 ? record.defaultPapers.GetAt(0).id : -1;
  for (int i = 0; i < record.papers.GetSize(); ++i) {
    const PaperInfo& paper = record.papers.GetAt(i);
    const bool star = defaultPaper != -1 && paper.id == defaultPaper;
    if (star) {
      defaultPaper = -1;
    }
    std::string text = (star ? "*" : "") + std::to_string(paper.id) + "," + Unsigned(paper.width) + "," +
                       Unsigned(paper.height) + "," + paper.name;
    // The four printable-area values follow a fixed separator sequence after the name.
    if (paper.HasPrintableArea()) {
      text += "\xC2\xB6" + Unsigned(paper.areaLeft) + "," + Unsigned(paper.areaTop) + "," + Unsigned(paper.areaWidth) +
              "," + Unsigned(paper.areaHeight);
    }
    WriteString(text);
  }
  CloseSection(record.papers.GetSize() > 0);

  // Resolutions: every entry equal to the default pair is marked.
  const bool hasDefaultResolution = !record.defaultResolution.empty();
  for (const Resolution& resolution : record.resolutions) {
    const bool star = hasDefaultResolution && resolution == record.defaultResolution.front();
    WriteString((star ? "*" : "") + resolution.Text());
  }
  CloseSection(!record.resolutions.empty());

  // An empty entry writes six NULs, two for each of the three remaining sections. With the empty
  // lists this makes 12 header bytes plus 3×4 plus 12, which is kEmptyEntrySize, 36.
  if (record.emptyProps) {
    LogMessage(LOG_INFO, kModule, "No properties for virtual printer available.");
    WriteNul(6);
    PatchLength();
    return TRUE;
  }

  platform::PrinterInfo2 info;
  DWORD error = 0;
  std::size_t size = 0;
  // A size of 0 tells an open failure apart from a failed GetPrinter call, and the two are logged
  // with different messages.
  if (!CQVPrinterProps::ReadPrinterInfo(record.name, info, error, size)) {
    LogMessage(LOG_ERROR, kModule,
               size == 0 ? "OpenPrinter '%s' failed with %s." : "GetPrinter for printer '%s' failed with %s.",
               record.name.c_str(), CQVPrinterProps::PrinterInfoFault(size).c_str());
    m_entry.Close();
    return FALSE;
  }
  // The sections are written in entry order and evaluation stops at the first failure. The whole
  // entry is then discarded.
  if (!WriteCommentSection(info) || !WriteColorSection(record.name) || !WriteAdvancedCaps(record.name)) {
    m_entry.Close();
    return FALSE;
  }
  PatchLength();
  return TRUE;
}

BOOL CPrinterProperty::WriteCommentSection(const platform::PrinterInfo2& info) {
  // An empty text would be a lone NUL, which in this format ends the section. A single space keeps
  // two strings before the closing NUL.
  WriteString(info.comment.empty() ? " " : info.comment);
  WriteString(info.location.empty() ? " " : info.location);
  WriteNul();
  return TRUE;
}

BOOL CPrinterProperty::GetDevMode(const std::string& printer, std::vector<BYTE>& out) {
  if (printer.empty()) {
    return FALSE;
  }
  std::size_t size = 0;
  if (!CQVPrinterProps::ReadDevMode(printer, out, size)) {
    LogMessage(LOG_ERROR, kModule, "DocumentProperties for printer '%s' failed with %s.", printer.c_str(),
               CQVPrinterProps::DevModeFault(size).c_str());
    return FALSE;
  }
  return TRUE;
}

BOOL CPrinterProperty::WriteColorSection(const std::string& printer) {
  std::vector<BYTE> devMode;
  if (printer.empty() || !GetDevMode(printer, devMode)) {
    return FALSE;
  }
  DEVMODEW dm;
  std::memcpy(&dm, devMode.data(), sizeof dm);
  if (dm.dmFields & DM_COLOR) {
    // Through int32 to uint32, a negative dmColor is written as a large unsigned number.
    WriteString(std::to_string(static_cast<std::uint32_t>(static_cast<std::int32_t>(dm.dmColor))));
  } else {
    // The flag is set so that the dmColor values assigned below take effect on the DCs created
    // with dm.
    dm.dmFields |= DM_COLOR;
    WriteString("0");
  }
  int numColors[2], bitsPixel[2], planes[2];
  const std::int16_t modes[2] = {DMCOLOR_MONOCHROME, DMCOLOR_COLOR};
  // One DC per mode, monochrome first. The text at 640 lists pairs of mono and colour values:
  // colours, bits per pixel, planes.
  for (int i = 0; i < 2; ++i) {
    dm.dmColor = modes[i];
    platform::HDC dc = platform::CreatePrinterDC(printer.c_str(), &dm);
    if (dc == nullptr) {
      LogMessage(LOG_ERROR, kModule,
                 i == 0 ? "CreateDC (mono) for printer '%s' failed with %s."
                        : "CreateDC (color) for printer '%s' failed with %s.",
                 printer.c_str(), platform::LastPrinterErrorText().c_str());
      return FALSE;
    }
    numColors[i] = platform::GetDeviceCaps(dc, platform::NUMCOLORS);
    planes[i] = platform::GetDeviceCaps(dc, platform::PLANES);
    bitsPixel[i] = platform::GetDeviceCaps(dc, platform::BITSPIXEL);
    platform::DeleteDC(dc);
  }
  const std::string text = std::to_string(numColors[0]) + "," + std::to_string(numColors[1]) + "," +
                           std::to_string(bitsPixel[0]) + "," + std::to_string(bitsPixel[1]) + "," +
                           std::to_string(planes[0]) + "," + std::to_string(planes[1]);
  WriteString(text);
  WriteNul();
  LogMessage(LOG_INFO, kModule, "Printer '%s' color info = %s.", printer.c_str(), text.c_str());
  return TRUE;
}

void CPrinterProperty::SetRendererExtended(BOOL extended) { g_rendererExtended.store(extended != FALSE); }

BOOL CPrinterProperty::GetAdvancedCapabilities(const std::string& printer) {
  // The bits are reset on every request so that those of a previously mapped printer do not carry
  // over.
  m_capabilities->SetInt32(kAvailableCapabilitiesId, 0, 0);
  // The finishing groups come from print-ticket translation; without a provider there are none.
  if (m_ticketProvider != nullptr) {
    CCapabilityMapper mapper(*m_ticketProvider);
    if (!mapper.MapPrinter(printer, m_capabilities.Get(), m_customMapperFile)) {
      return FALSE;
    }
  }
  if (g_rendererExtended.load()) {
    // ORing keeps the mapper's bits: 0x3 becomes 0x803.
    m_capabilities->SetInt32(kAvailableCapabilitiesId,
                             m_capabilities->GetInt32(kAvailableCapabilitiesId, 0) | kExtendedRendererCapability, 0);
  }
  return TRUE;
}

BOOL CPrinterProperty::WriteAdvancedCaps(const std::string& printer) {
  if (printer.empty()) {
    return FALSE;
  }
  std::u16string text;
  try {
    // Generation errors are logged and the text is dropped, and the section is still closed at
    // 688.
    ConvertStdExceptions([&] { m_capabilities->ToTextEx(text, FALSE); });
  } catch (const CStdException& e) {
    LogMessage(LOG_ERROR, kModule, "Error during generation of advanced caps: %s", e.what());
    text.clear();
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  if (text.empty()) {
    LogMessage(LOG_ERROR, kModule, "Error during generation of advanced caps. Empty string generated");
  } else {
    // The log shows only the text up to its first NUL. The logged byte count is (units + 1) × 2.
    const std::string utf8 = platform::Utf16ToUtf8(text.substr(0, text.find(u'\0')));
    LogMessage(LOG_INFO, kModule, "generating %d bytes of advanced caps starting with: %s for printer %s",
               static_cast<int>((text.size() + 1) * 2), utf8.c_str(), printer.c_str());
    // The last UTF-16 unit of the text is not written.
    WriteChars(std::u16string_view(text.data(), text.size() - 1));
  }
  // Written in every case, so the section is always closed and the method returns TRUE even when
  // no text was generated.
  WriteNul(2);
  return TRUE;
}

BOOL CPrinterProperty::FlushZippedPpd(const std::string& printer) {
  LogMessage(LOG_INFO, kModule, "Flush printer properties entry as zipped PPD file.");
  LogMessage(LOG_INFO, kModule, "Open PPD file '%s'.", printer.c_str());
  std::string ppd;
  if (!platform::GetPrinterPpd(printer, ppd)) {
    LogMessage(LOG_ERROR, kModule, "could not open '%s'! (%s)", printer.c_str(), platform::LastPrinterErrorText().c_str());
    m_entry.Close();
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "Successfully opened '%s' (size = %d bytes)", printer.c_str(), static_cast<int>(ppd.size()));
  std::vector<BYTE> compressed;
  // Sizes close to the UINT limit are refused before the size is narrowed to UINT.
  if (ppd.size() > 0xFFFFFFF0u ||
      !CompressBuffer(reinterpret_cast<const BYTE*>(ppd.data()), static_cast<UINT>(ppd.size()), compressed)) {
    m_entry.Close();
    return FALSE;
  }
  m_entry.Close();
  // The zipped form has a length, two zero u32s, five marker bytes and then the zlib data. Its
  // length is 8 + 5 + compressed size.
  WriteDword(0);
  WriteDword(0);
  WriteDword(0);
  m_entry.Write("QVPPD", 5);
  m_entry.Write(compressed.data(), static_cast<UINT>(compressed.size()));
  PatchLength();
  return TRUE;
}

BOOL CPrinterProperty::CompressBuffer(const BYTE* data, UINT size, std::vector<BYTE>& out) {
  if (size == 0 || data == nullptr) {
    return FALSE;
  }
  // The buffer is the larger of 1.1 × size + 12 and compressBound: for 1000 bytes, at least 1112.
  const uLongf capacity = static_cast<uLongf>(static_cast<double>(size) * 1.1) + 12;
  std::vector<BYTE> buffer;
  try {
    buffer.resize(std::max<uLongf>(capacity, compressBound(size)));
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "Memory error in compress. Error code: %d", Z_MEM_ERROR);
    return FALSE;
  }
  // On input, the length is the buffer's capacity; compress replaces it with the compressed size,
  // which the buffer is shrunk to.
  uLongf length = buffer.size();
  const int result = compress(buffer.data(), &length, data, size);
  switch (result) {
    case Z_OK:
      LogMessage(LOG_INFO, kModule, "Data successfuly compressed.");
      buffer.resize(length);
      // out is assigned only on success and is left untouched on every error path.
      out = std::move(buffer);
      return TRUE;
    case Z_BUF_ERROR:
      LogMessage(LOG_ERROR, kModule, "Buffer error in compress. Error code: %d", result);
      return FALSE;
    case Z_MEM_ERROR:
      LogMessage(LOG_ERROR, kModule, "Memory error in compress. Error code: %d", result);
      return FALSE;
    default:
      LogMessage(LOG_ERROR, kModule, "Unexpected result code from compression. Error code: %d", result);
      return FALSE;
  }
}
