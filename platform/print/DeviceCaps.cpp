#include "platform/print/DeviceCaps.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <strings.h>

#include "platform/print/CupsSpooler.h"
#include "platform/text/TextConv.h"

// The PPD interface of libcups is marked deprecated but is the one that reads PPD files.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {

namespace {

thread_local DWORD t_lastError = 0;

struct StandardPaper {
  const char* keyword;
  std::int16_t id;
  LONG width;  // tenths of a millimetre
  LONG height;
};

// The standard sizes carry the system's paper numbers and its exact dimensions.
const StandardPaper kStandardPapers[] = {
    {"Letter", DMPAPER_LETTER, 2159, 2794},     {"Tabloid", DMPAPER_TABLOID, 2794, 4318},
    {"Ledger", DMPAPER_LEDGER, 4318, 2794},     {"Legal", DMPAPER_LEGAL, 2159, 3556},
    {"Statement", DMPAPER_STATEMENT, 1397, 2159}, {"Executive", DMPAPER_EXECUTIVE, 1842, 2667},
    {"A3", DMPAPER_A3, 2970, 4200},             {"A4", DMPAPER_A4, 2100, 2970},
    {"A5", DMPAPER_A5, 1480, 2100},             {"Folio", DMPAPER_FOLIO, 2159, 3302},
    {"Quarto", DMPAPER_QUARTO, 2150, 2750},     {"10x14", DMPAPER_10X14, 2540, 3556},
    {"11x17", DMPAPER_11X17, 2794, 4318},       {"Env9", DMPAPER_ENV_9, 984, 2254},
    {"Env10", DMPAPER_ENV_10, 1048, 2413},      {"Env11", DMPAPER_ENV_11, 1143, 2635},
    {"Env12", DMPAPER_ENV_12, 1207, 2794},      {"Env14", DMPAPER_ENV_14, 1270, 2921},
    {"EnvDL", DMPAPER_ENV_DL, 1100, 2200},      {"EnvC5", DMPAPER_ENV_C5, 1620, 2290},
    {"EnvC3", DMPAPER_ENV_C3, 3240, 4580},      {"EnvC4", DMPAPER_ENV_C4, 2290, 3240},
    {"EnvC6", DMPAPER_ENV_C6, 1140, 1620},      {"EnvC65", DMPAPER_ENV_C65, 1140, 2290},
    {"EnvItalian", DMPAPER_ENV_ITALY, 1100, 2300}, {"EnvMonarch", DMPAPER_ENV_MONARCH, 984, 1905},
    {"EnvPersonal", DMPAPER_ENV_PERSONAL, 920, 1651}, {"A2", DMPAPER_A2, 4200, 5940},
    {"A6", DMPAPER_A6, 1050, 1480},
};

struct StandardBin {
  const char* keyword;
  std::int16_t id;
};

const StandardBin kStandardBins[] = {
    {"Upper", DMBIN_UPPER},       {"OnlyOne", DMBIN_UPPER},
    {"Lower", DMBIN_LOWER},       {"Middle", DMBIN_MIDDLE},
    {"Manual", DMBIN_MANUAL},     {"ManualFeed", DMBIN_MANUAL},
    {"Envelope", DMBIN_ENVELOPE}, {"EnvManual", DMBIN_ENVMANUAL},
    {"Auto", DMBIN_AUTO},         {"AutoSelect", DMBIN_AUTO},
    {"Tractor", DMBIN_TRACTOR},   {"SmallFormat", DMBIN_SMALLFMT},
    {"LargeFormat", DMBIN_LARGEFMT}, {"LargeCapacity", DMBIN_LARGECAPACITY},
    {"Cassette", DMBIN_CASSETTE}, {"FormSource", DMBIN_FORMSOURCE},
    {"Top", DMBIN_UPPER},         {"Bottom", DMBIN_LOWER},
};

// A private number of 256 or more for a name the standard tables do not know: derived from the
// name alone, so the same PPD gives the same numbers on every run; collisions within one printer
// take the next free number.
std::int16_t PrivateNumber(const std::string& keyword, const std::vector<std::int16_t>& taken) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : keyword) {
    hash = (hash ^ c) * 16777619u;
  }
  const int range = 0x7FFF - DMPAPER_USER + 1;
  int n = static_cast<int>(hash % range);
  for (int tries = 0; tries < range; ++tries, n = (n + 1) % range) {
    const auto id = static_cast<std::int16_t>(DMPAPER_USER + n);
    if (std::find(taken.begin(), taken.end(), id) == taken.end()) {
      return id;
    }
  }
  return DMPAPER_USER;
}

LONG PointsToTenthMm(double points) { return static_cast<LONG>(std::lround(points * 254.0 / 72.0)); }

bool ParseResolution(const char* text, std::pair<LONG, LONG>& out) {
  int x = 0;
  int y = 0;
  const int n = std::sscanf(text, "%dx%d", &x, &y);
  if (n < 1 || x <= 0) {
    return false;
  }
  out = {x, n == 2 && y > 0 ? y : x};
  return true;
}

std::int16_t DuplexFromChoice(const char* choice) {
  if (strcasecmp(choice, "DuplexNoTumble") == 0) return DMDUP_VERTICAL;
  if (strcasecmp(choice, "DuplexTumble") == 0) return DMDUP_HORIZONTAL;
  return DMDUP_SIMPLEX;
}

bool IsGrayModel(const char* choice) {
  return strcasecmp(choice, "Gray") == 0 || strcasecmp(choice, "Grayscale") == 0 ||
         strcasecmp(choice, "Black") == 0 || strcasecmp(choice, "Mono") == 0 ||
         strcasecmp(choice, "Monochrome") == 0;
}

// Appends a paper with its paper number: the standard number and dimensions for the standard
// sizes, a private number for the others. `paper` has its keyword, name and point sizes.
void AddPaper(PrinterCaps& caps, std::vector<std::int16_t>& taken, PaperCaps paper) {
  paper.width = PointsToTenthMm(paper.widthPt);
  paper.height = PointsToTenthMm(paper.lengthPt);
  const auto standard = std::find_if(std::begin(kStandardPapers), std::end(kStandardPapers),
                                     [&](const StandardPaper& s) { return paper.keyword == s.keyword; });
  if (standard != std::end(kStandardPapers) && std::find(taken.begin(), taken.end(), standard->id) == taken.end()) {
    paper.id = standard->id;
    paper.width = standard->width;
    paper.height = standard->height;
  } else {
    paper.id = PrivateNumber(paper.keyword, taken);
  }
  taken.push_back(paper.id);
  caps.papers.push_back(paper);
}

// Appends an input slot with its bin number (standard or private).
void AddBin(PrinterCaps& caps, std::vector<std::int16_t>& taken, const std::string& keyword, const std::string& name,
            bool isDefault) {
  BinCaps bin;
  bin.keyword = keyword;
  bin.name = name;
  std::string plain;  // IPP keywords such as large-capacity compare without their dashes
  for (const char c : keyword) {
    if (c != '-') plain.push_back(c);
  }
  const auto standard = std::find_if(std::begin(kStandardBins), std::end(kStandardBins),
                                     [&](const StandardBin& s) { return strcasecmp(plain.c_str(), s.keyword) == 0; });
  if (standard != std::end(kStandardBins) && std::find(taken.begin(), taken.end(), standard->id) == taken.end()) {
    bin.id = standard->id;
  } else {
    bin.id = PrivateNumber(keyword, taken);
  }
  taken.push_back(bin.id);
  if (isDefault) {
    caps.defaultBin = static_cast<int>(caps.bins.size());
  }
  caps.bins.push_back(bin);
}

void ReadPapers(ppd_file_t* ppd, PrinterCaps& caps) {
  ppd_option_t* option = ppdFindOption(ppd, "PageSize");
  std::vector<std::int16_t> taken;
  for (int i = 0; i < ppd->num_sizes; ++i) {
    const ppd_size_t& size = ppd->sizes[i];
    if (std::strcmp(size.name, "Custom") == 0 || size.width <= 0 || size.length <= 0) {
      continue;
    }
    PaperCaps paper;
    paper.keyword = size.name;
    paper.name = size.name;
    if (option != nullptr) {
      if (ppd_choice_t* choice = ppdFindChoice(option, size.name); choice != nullptr && choice->text[0]) {
        paper.name = choice->text;
      }
    }
    paper.widthPt = size.width;
    paper.lengthPt = size.length;
    paper.left = size.left;
    paper.bottom = size.bottom;
    paper.right = size.right;
    paper.top = size.top;
    AddPaper(caps, taken, paper);
  }
  const char* defaultSize = option != nullptr ? option->defchoice : "";
  for (std::size_t i = 0; i < caps.papers.size(); ++i) {
    if (caps.papers[i].keyword == defaultSize) {
      caps.defaultPaper = static_cast<int>(i);
    }
  }
  if (caps.defaultPaper < 0 && !caps.papers.empty()) {
    caps.defaultPaper = 0;
  }
}

void ReadBins(ppd_file_t* ppd, PrinterCaps& caps) {
  ppd_option_t* option = ppdFindOption(ppd, "InputSlot");
  if (option == nullptr) {
    return;
  }
  std::vector<std::int16_t> taken;
  for (int i = 0; i < option->num_choices; ++i) {
    const ppd_choice_t& choice = option->choices[i];
    AddBin(caps, taken, choice.choice, choice.text[0] ? choice.text : choice.choice,
           std::strcmp(choice.choice, option->defchoice) == 0);
  }
}

void ReadResolutions(ppd_file_t* ppd, PrinterCaps& caps) {
  const char* defaultText = nullptr;
  if (ppd_option_t* option = ppdFindOption(ppd, "Resolution"); option != nullptr) {
    for (int i = 0; i < option->num_choices; ++i) {
      std::pair<LONG, LONG> r;
      if (ParseResolution(option->choices[i].choice, r)) {
        caps.resolutions.push_back(r);
      }
    }
    defaultText = option->defchoice;
  }
  if (ppd_attr_t* attr = ppdFindAttr(ppd, "DefaultResolution", nullptr); attr != nullptr && attr->value) {
    if (caps.resolutions.empty()) {
      std::pair<LONG, LONG> r;
      if (ParseResolution(attr->value, r)) {
        caps.resolutions.push_back(r);
      }
    }
    if (defaultText == nullptr || defaultText[0] == 0) {
      defaultText = attr->value;
    }
  }
  std::pair<LONG, LONG> r;
  if (defaultText != nullptr && ParseResolution(defaultText, r)) {
    caps.defaultResolution = r;
  } else if (!caps.resolutions.empty()) {
    caps.defaultResolution = caps.resolutions.front();
  }
}

void ReadDuplexAndColor(ppd_file_t* ppd, PrinterCaps& caps) {
  if (ppd_option_t* option = ppdFindOption(ppd, "Duplex"); option != nullptr) {
    caps.hasDuplexOption = true;
    for (int i = 0; i < option->num_choices; ++i) {
      caps.duplex = caps.duplex || DuplexFromChoice(option->choices[i].choice) != DMDUP_SIMPLEX;
    }
    caps.defaultDuplex = DuplexFromChoice(option->defchoice);
  }
  caps.colorDevice = ppd->color_device != 0;
  caps.defaultColor = caps.colorDevice;
  if (ppd_option_t* option = ppdFindOption(ppd, "ColorModel"); option != nullptr && caps.colorDevice) {
    caps.defaultColor = !IsGrayModel(option->defchoice);
  }
}

// Capabilities from the printer's IPP attributes, for a printer that has no PPD. False when the
// print system does not know the printer.
bool ReadIppCaps(const std::string& printer, PrinterCaps& caps) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   printer.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    t_lastError = ERROR_INVALID_PRINTER_NAME;
    return false;
  }
  auto text = [&](const char* name) -> std::string {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* v = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
    return v != nullptr ? v : "";
  };
  auto margin = [&](const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_INTEGER);
    return a != nullptr ? std::max(0, ippGetInteger(a, 0)) * 72.0 / 2540.0 : 0.0;
  };
  const double left = margin("media-left-margin-supported");
  const double right = margin("media-right-margin-supported");
  const double top = margin("media-top-margin-supported");
  const double bottom = margin("media-bottom-margin-supported");
  const std::string defaultMedia = text("media-default");
  std::vector<std::int16_t> taken;
  if (ipp_attribute_t* media = ippFindAttribute(response, "media-supported", IPP_TAG_ZERO); media != nullptr) {
    for (int i = 0; i < ippGetCount(media); ++i) {
      const char* name = ippGetString(media, i, nullptr);
      pwg_media_t* pwg = name != nullptr ? pwgMediaForPWG(name) : nullptr;
      if (pwg == nullptr || pwg->width <= 0 || pwg->length <= 0) {
        continue;
      }
      PaperCaps paper;
      paper.keyword = pwg->ppd != nullptr ? pwg->ppd : name;
      paper.name = paper.keyword;
      paper.widthPt = pwg->width * 72.0 / 2540.0;
      paper.lengthPt = pwg->length * 72.0 / 2540.0;
      paper.left = left;
      paper.bottom = bottom;
      paper.right = std::max(left, paper.widthPt - right);
      paper.top = std::max(bottom, paper.lengthPt - top);
      if (defaultMedia == name) {
        caps.defaultPaper = static_cast<int>(caps.papers.size());
      }
      AddPaper(caps, taken, paper);
    }
  }
  if (caps.defaultPaper < 0 && !caps.papers.empty()) {
    caps.defaultPaper = 0;
  }
  taken.clear();
  const std::string defaultSource = text("media-source-default");
  if (ipp_attribute_t* sources = ippFindAttribute(response, "media-source-supported", IPP_TAG_ZERO); sources) {
    for (int i = 0; i < ippGetCount(sources); ++i) {
      const char* name = ippGetString(sources, i, nullptr);
      if (name != nullptr) {
        AddBin(caps, taken, name, name, defaultSource == name);
      }
    }
  }
  if (ipp_attribute_t* res = ippFindAttribute(response, "printer-resolution-supported", IPP_TAG_RESOLUTION); res) {
    for (int i = 0; i < ippGetCount(res); ++i) {
      ipp_res_t units;
      int y = 0;
      const int x = ippGetResolution(res, i, &y, &units);
      if (x > 0 && y > 0) {
        caps.resolutions.emplace_back(units == IPP_RES_PER_CM ? x * 254 / 100 : x,
                                      units == IPP_RES_PER_CM ? y * 254 / 100 : y);
      }
    }
  }
  if (ipp_attribute_t* res = ippFindAttribute(response, "printer-resolution-default", IPP_TAG_RESOLUTION); res) {
    ipp_res_t units;
    int y = 0;
    const int x = ippGetResolution(res, 0, &y, &units);
    caps.defaultResolution = {units == IPP_RES_PER_CM ? x * 254 / 100 : x, units == IPP_RES_PER_CM ? y * 254 / 100 : y};
  } else if (!caps.resolutions.empty()) {
    caps.defaultResolution = caps.resolutions.front();
  }
  if (ipp_attribute_t* sides = ippFindAttribute(response, "sides-supported", IPP_TAG_ZERO); sides != nullptr) {
    caps.hasDuplexOption = true;
    for (int i = 0; i < ippGetCount(sides); ++i) {
      const char* side = ippGetString(sides, i, nullptr);
      caps.duplex = caps.duplex || (side != nullptr && std::strncmp(side, "two-sided", 9) == 0);
    }
    const std::string side = text("sides-default");
    caps.defaultDuplex = side == "two-sided-long-edge"    ? DMDUP_VERTICAL
                         : side == "two-sided-short-edge" ? DMDUP_HORIZONTAL
                                                          : DMDUP_SIMPLEX;
  }
  ipp_attribute_t* color = ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN);
  caps.colorDevice = color != nullptr && ippGetBoolean(color, 0);
  caps.defaultColor = caps.colorDevice && text("print-color-mode-default") != "monochrome";
  ippDelete(response);
  return true;
}

// Fetches the printer's PPD from CUPS into a temporary file; the caller unlinks it.
std::string FetchPpd(const std::string& printer) {
  const char* file = cupsGetPPD2(CUPS_HTTP_DEFAULT, printer.c_str());
  if (file == nullptr) {
    t_lastError = cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : ERROR_NOT_SUPPORTED;
    return {};
  }
  return file;
}

void CopyName(char16_t* slot, int chars, const std::string& name) {
  const std::u16string text = Utf8ToUtf16(name);
  const std::size_t n = std::min<std::size_t>(text.size(), chars);
  std::copy_n(text.data(), n, slot);
  std::fill(slot + n, slot + chars, u'\0');
}

int Scale(double points, int dpi) { return static_cast<int>(std::lround(points * dpi / 72.0)); }

}  // namespace

struct PrinterDC {
  int dpiX = 0;
  int dpiY = 0;
  int physicalWidth = 0;
  int physicalHeight = 0;
  int offsetX = 0;
  int offsetY = 0;
  int horzRes = 0;
  int vertRes = 0;
  bool color = false;
};

DWORD GetLastPrinterError() { return t_lastError; }
void SetLastPrinterError(DWORD error) { t_lastError = error; }

const PaperCaps* PrinterCaps::FindPaper(std::int16_t id) const {
  const auto it = std::find_if(papers.begin(), papers.end(), [&](const PaperCaps& p) { return p.id == id; });
  return it == papers.end() ? nullptr : &*it;
}

bool ParsePpdCaps(const std::string& ppdPath, PrinterCaps& caps) {
  caps = PrinterCaps{};
  ppd_file_t* ppd = ppdOpenFile(ppdPath.c_str());
  if (ppd == nullptr) {
    t_lastError = ERROR_INVALID_DATA;
    return false;
  }
  ReadPapers(ppd, caps);
  ReadBins(ppd, caps);
  ReadResolutions(ppd, caps);
  ReadDuplexAndColor(ppd, caps);
  ppdClose(ppd);
  return true;
}

bool GetPrinterCaps(const std::string& printer, PrinterCaps& caps) {
  const std::string file = FetchPpd(printer);
  if (file.empty()) {
    caps = PrinterCaps{};
    return ReadIppCaps(printer, caps);
  }
  const bool ok = ParsePpdCaps(file, caps);
  unlink(file.c_str());
  return ok;
}

bool GetPrinterPpd(const std::string& printer, std::string& ppd) {
  const std::string file = FetchPpd(printer);
  if (file.empty()) {
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const bool ok = !in.bad();
  unlink(file.c_str());
  if (!ok) {
    t_lastError = ERROR_INVALID_DATA;
    return false;
  }
  ppd = bytes.str();
  return true;
}

void BuildDefaultDevMode(const std::string& printer, const PrinterCaps& caps, DEVMODEW& dm) {
  dm = DEVMODEW{};
  CopyName(dm.dmDeviceName, 32, printer);
  dm.dmDeviceName[31] = u'\0';
  dm.dmSpecVersion = DM_SPECVERSION;
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_ORIENTATION | DM_SCALE | DM_COPIES | DM_COLLATE;
  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmScale = 100;
  dm.dmCopies = 1;
  if (caps.defaultPaper >= 0) {
    const PaperCaps& paper = caps.papers[caps.defaultPaper];
    dm.dmFields |= DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_FORMNAME;
    dm.dmPaperSize = paper.id;
    dm.dmPaperLength = static_cast<std::int16_t>(paper.height);
    dm.dmPaperWidth = static_cast<std::int16_t>(paper.width);
    CopyName(dm.dmFormName, 32, paper.name);
    dm.dmFormName[31] = u'\0';
  }
  if (caps.defaultBin >= 0) {
    dm.dmFields |= DM_DEFAULTSOURCE;
    dm.dmDefaultSource = caps.bins[caps.defaultBin].id;
  }
  if (caps.defaultResolution.first > 0) {
    dm.dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
    dm.dmPrintQuality = static_cast<std::int16_t>(caps.defaultResolution.first);
    dm.dmYResolution = static_cast<std::int16_t>(caps.defaultResolution.second);
  }
  if (caps.hasDuplexOption) {
    dm.dmFields |= DM_DUPLEX;
    dm.dmDuplex = caps.defaultDuplex;
  }
  if (caps.colorDevice) {
    dm.dmFields |= DM_COLOR;
    dm.dmColor = caps.defaultColor ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  }
}

std::size_t PrinterInfo2::Size() const {
  std::size_t size = 136;  // the fixed part of the record: pointers and numbers
  for (const std::string* s : {&name, &port, &driver, &comment, &location}) {
    size += (Utf16Length(*s) + 1) * 2;
  }
  return size + devMode.size();
}

bool GetPrinterInfo2(const std::string& printer, PrinterInfo2& info) {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (dest == nullptr) {
    t_lastError = ERROR_INVALID_PRINTER_NAME;
    return false;
  }
  auto option = [&](const char* name) {
    const char* value = cupsGetOption(name, dest->num_options, dest->options);
    return std::string(value ? value : "");
  };
  info = PrinterInfo2{};
  info.name = printer;
  info.port = option("device-uri");
  info.driver = option("printer-make-and-model");
  info.comment = option("printer-info");
  info.location = option("printer-location");
  std::vector<std::string> reasons;
  std::istringstream list(option("printer-state-reasons"));
  for (std::string reason; std::getline(list, reason, ',');) {
    reasons.push_back(reason);
  }
  info.status = CupsSpooler::MapPrinterStatus(std::atoi(option("printer-state").c_str()), reasons);
  cupsFreeDests(1, dest);
  GetDocumentProperties(printer, info.devMode);
  return true;
}

bool GetDocumentProperties(const std::string& printer, std::vector<BYTE>& devMode) {
  PrinterCaps caps;
  if (!GetPrinterCaps(printer, caps)) {
    return false;
  }
  DEVMODEW dm;
  BuildDefaultDevMode(printer, caps, dm);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&dm);
  devMode.assign(bytes, bytes + sizeof dm);
  return true;
}

int DeviceCapabilities(const char* device, const char* port, WORD capability, void* output,
                       const DEVMODEW* devMode) {
  PrinterCaps caps;
  if (device == nullptr || !GetPrinterCaps(device, caps)) {
    return -1;
  }
  switch (capability) {
    case DC_BINS:
      if (output != nullptr) {
        auto* out = static_cast<WORD*>(output);
        for (std::size_t i = 0; i < caps.bins.size(); ++i) out[i] = static_cast<WORD>(caps.bins[i].id);
      }
      return static_cast<int>(caps.bins.size());
    case DC_BINNAMES:
      if (output != nullptr) {
        auto* out = static_cast<char16_t*>(output);
        for (std::size_t i = 0; i < caps.bins.size(); ++i) CopyName(out + i * kBinNameChars, kBinNameChars, caps.bins[i].name);
      }
      return static_cast<int>(caps.bins.size());
    case DC_PAPERS:
      if (output != nullptr) {
        auto* out = static_cast<WORD*>(output);
        for (std::size_t i = 0; i < caps.papers.size(); ++i) out[i] = static_cast<WORD>(caps.papers[i].id);
      }
      return static_cast<int>(caps.papers.size());
    case DC_PAPERNAMES:
      if (output != nullptr) {
        auto* out = static_cast<char16_t*>(output);
        for (std::size_t i = 0; i < caps.papers.size(); ++i) {
          CopyName(out + i * kPaperNameChars, kPaperNameChars, caps.papers[i].name);
        }
      }
      return static_cast<int>(caps.papers.size());
    case DC_PAPERSIZE:
      if (output != nullptr) {
        auto* out = static_cast<POINT*>(output);
        for (std::size_t i = 0; i < caps.papers.size(); ++i) out[i] = {caps.papers[i].width, caps.papers[i].height};
      }
      return static_cast<int>(caps.papers.size());
    case DC_ENUMRESOLUTIONS:
      if (output != nullptr) {
        auto* out = static_cast<LONG*>(output);
        for (std::size_t i = 0; i < caps.resolutions.size(); ++i) {
          out[2 * i] = caps.resolutions[i].first;
          out[2 * i + 1] = caps.resolutions[i].second;
        }
      }
      return static_cast<int>(caps.resolutions.size());
    case DC_DUPLEX:
      return caps.duplex ? 1 : 0;
    case DC_COLORDEVICE:
      return caps.colorDevice ? 1 : 0;
    default:
      t_lastError = ERROR_NOT_SUPPORTED;
      return -1;
  }
}

HDC CreatePrinterDC(const char* device, const DEVMODEW* devMode) {
  PrinterCaps caps;
  if (device == nullptr || !GetPrinterCaps(device, caps)) {
    return nullptr;
  }
  return CreatePrinterDC(device, caps, devMode);
}

HDC CreatePrinterDC(const std::string& device, const PrinterCaps& caps, const DEVMODEW* devMode) {
  DEVMODEW dm;
  BuildDefaultDevMode(device, caps, dm);
  const DEVMODEW& in = devMode != nullptr ? *devMode : dm;
  auto dc = std::make_unique<PrinterDC>();
  dc->dpiX = caps.defaultResolution.first;
  dc->dpiY = caps.defaultResolution.second;
  if ((in.dmFields & DM_PRINTQUALITY) && in.dmPrintQuality > 0) {
    dc->dpiX = in.dmPrintQuality;
    dc->dpiY = (in.dmFields & DM_YRESOLUTION) && in.dmYResolution > 0 ? in.dmYResolution : in.dmPrintQuality;
  }
  if (dc->dpiX <= 0 || dc->dpiY <= 0) {
    dc->dpiX = dc->dpiY = 300;
  }
  // Paper: an explicit length and width win over the paper number, as the system's drivers do.
  double widthPt = 0, lengthPt = 0, left = 0, bottom = 0, right = 0, top = 0;
  if ((in.dmFields & DM_PAPERLENGTH) && (in.dmFields & DM_PAPERWIDTH) && in.dmPaperLength > 0 && in.dmPaperWidth > 0) {
    widthPt = in.dmPaperWidth * 72.0 / 254.0;
    lengthPt = in.dmPaperLength * 72.0 / 254.0;
    right = widthPt;
    top = lengthPt;
  } else {
    const std::int16_t id = (in.dmFields & DM_PAPERSIZE) ? in.dmPaperSize : dm.dmPaperSize;
    const PaperCaps* paper = caps.FindPaper(id);
    if (paper != nullptr) {
      widthPt = paper->widthPt;
      lengthPt = paper->lengthPt;
      left = paper->left;
      bottom = paper->bottom;
      right = paper->right;
      top = paper->top;
    } else if (!caps.papers.empty() || (in.dmFields & DM_PAPERSIZE)) {
      // A printer that knows no paper at all still has a context (without a page).
      t_lastError = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
  }
  dc->physicalWidth = Scale(widthPt, dc->dpiX);
  dc->physicalHeight = Scale(lengthPt, dc->dpiY);
  dc->offsetX = Scale(left, dc->dpiX);
  dc->offsetY = Scale(lengthPt - top, dc->dpiY);
  dc->horzRes = Scale(right - left, dc->dpiX);
  dc->vertRes = Scale(top - bottom, dc->dpiY);
  if ((in.dmFields & DM_ORIENTATION) && in.dmOrientation == DMORIENT_LANDSCAPE) {
    std::swap(dc->dpiX, dc->dpiY);
    std::swap(dc->physicalWidth, dc->physicalHeight);
    std::swap(dc->offsetX, dc->offsetY);
    std::swap(dc->horzRes, dc->vertRes);
  }
  dc->color = caps.colorDevice && ((in.dmFields & DM_COLOR) ? in.dmColor == DMCOLOR_COLOR : caps.defaultColor);
  return dc.release();
}

int GetDeviceCaps(HDC dc, int index) {
  if (dc == nullptr) {
    return 0;
  }
  switch (index) {
    case HORZRES: return dc->horzRes;
    case VERTRES: return dc->vertRes;
    case BITSPIXEL: return dc->color ? 24 : 1;
    case PLANES: return 1;
    case NUMCOLORS: return dc->color ? -1 : 2;
    case LOGPIXELSX: return dc->dpiX;
    case LOGPIXELSY: return dc->dpiY;
    case PHYSICALWIDTH: return dc->physicalWidth;
    case PHYSICALHEIGHT: return dc->physicalHeight;
    case PHYSICALOFFSETX: return dc->offsetX;
    case PHYSICALOFFSETY: return dc->offsetY;
    default: return 0;
  }
}

void DeleteDC(HDC dc) { delete dc; }

}  // namespace platform
