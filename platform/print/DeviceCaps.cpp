/*
 * Answers printer questions in the device-mode and device-capability style from what the CUPS
 * scheduler knows. ReadPrinter fetches a printer's description, and its capabilities come from its
 * PPD when it has one or from its IPP attributes otherwise, with papers and input slots given
 * standard or stable private numbers. Capabilities are kept in a process-wide store keyed by the
 * printer's configuration, and a PrinterCapsGather open on a thread lets every lookup of that
 * printer in its scope share one read, including the downloaded PPD bytes. The capabilities feed
 * the default DEVMODEW, DeviceCapabilities and the PrinterDC behind an HDC; failures are recorded
 * per thread.
 */
#include "platform/print/DeviceCaps.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <strings.h>

#include "platform/print/CupsSpooler.h"
#include "platform/print/PaperTable.h"
#include "platform/print/PrinterReads.h"
#include "platform/print/SchedulerConnection.h"
#include "platform/text/TextConv.h"

// The PPD interface of libcups is marked deprecated but is the one that reads PPD files.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {

// What one read of a printer gives: its description and state, and its capabilities; the PPD
// when this read fetched it (its capabilities were not kept from before).
struct PrinterRecord {
  PrinterInfo2 info;
  // Shared with the store and with other records of the same configuration, hence const.
  std::shared_ptr<const PrinterCaps> caps;
  // Null when the capabilities came from the store, from IPP attributes, or when the bytes could
  // not be read whole.
  std::shared_ptr<const std::string> ppd;
};

namespace {

// Per thread, so concurrent calls on other threads do not overwrite a caller's error.
thread_local DWORD t_lastError = 0;
// What the last failure of the call itself came to ("<code>: <what happened>"); empty when the
// thread's last request to the scheduler tells it.
thread_local std::string t_callFailure;

struct StandardBin {
  const char* keyword;
  std::int16_t id;
};

// Several keywords map to one number (Upper, OnlyOne, Top); AddBin compares them without case and
// after dropping dashes.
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
  // Hashes the keyword's bytes with a 32-bit xor-and-multiply loop that wraps on overflow, so the
  // result depends on the bytes alone.
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : keyword) {
    hash = (hash ^ c) * 16777619u;
  }
  // 32767 - 256 + 1 = 32512 private numbers, so every result fits a positive int16.
  const int range = 0x7FFF - DMPAPER_USER + 1;
  int n = static_cast<int>(hash % range);
  // Linear probing: a taken number moves on to the next, wrapping from 32767 back to 256.
  for (int tries = 0; tries < range; ++tries, n = (n + 1) % range) {
    const auto id = static_cast<std::int16_t>(DMPAPER_USER + n);
    if (std::find(taken.begin(), taken.end(), id) == taken.end()) {
      return id;
    }
  }
  // Reached only when all 32512 numbers are taken.
  return DMPAPER_USER;
}

// A point is 1/72 inch and an inch is 254 tenths of a millimetre, e.g. 612 pt → 2159.
LONG PointsToTenthMm(double points) { return static_cast<LONG>(std::lround(points * 254.0 / 72.0)); }

// "600x1200dpi" gives (600, 1200); "300dpi" reads one number and gives (300, 300); text that
// starts with no positive number fails.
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

// Any other choice, including None, counts as one-sided.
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

// Appends a paper with its paper number: the standard number and dimensions for a standard size
// (found by its name or `otherName`, or by its size), a private number for the others. `paper`
// has its keyword, name and point sizes.
void AddPaper(PrinterCaps& caps, std::vector<std::int16_t>& taken, PaperCaps paper, std::string_view otherName = {}) {
  // Converted before the lookup so that a standard size can also be matched by its dimensions.
  paper.width = PointsToTenthMm(paper.widthPt);
  paper.height = PointsToTenthMm(paper.lengthPt);
  const StandardPaper* standard = FindStandardPaper(paper.keyword, paper.width, paper.height);
  if (standard == nullptr && !otherName.empty()) {
    standard = FindStandardPaper(otherName, paper.width, paper.height);
  }
  // A standard number already given to an earlier paper of this printer (two sizes matching one
  // standard) sends the later one to a private number, keeping numbers unique; a standard match
  // also takes the table's exact dimensions instead of rounded ones.
  if (standard != nullptr && std::find(taken.begin(), taken.end(), standard->id) == taken.end()) {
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
  // E.g. "large-capacity" becomes "largecapacity", which matches LargeCapacity.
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
    // The index of the bin about to be appended; a later default in the list replaces an earlier
    // one.
    caps.defaultBin = static_cast<int>(caps.bins.size());
  }
  caps.bins.push_back(bin);
}

void ReadPapers(ppd_file_t* ppd, PrinterCaps& caps) {
  ppd_option_t* option = ppdFindOption(ppd, "PageSize");
  std::vector<std::int16_t> taken;
  for (int i = 0; i < ppd->num_sizes; ++i) {
    const ppd_size_t& size = ppd->sizes[i];
    // The Custom entry and sizes without area get no paper number.
    if (std::strcmp(size.name, "Custom") == 0 || size.width <= 0 || size.length <= 0) {
      continue;
    }
    PaperCaps paper;
    paper.keyword = size.name;
    paper.name = size.name;
    if (option != nullptr) {
      // Prefers the PPD's display text for the size when it has one.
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
  // Without a PageSize option no keyword matches, and the fallback below picks the first paper.
  const char* defaultSize = option != nullptr ? option->defchoice : "";
  for (std::size_t i = 0; i < caps.papers.size(); ++i) {
    if (caps.papers[i].keyword == defaultSize) {
      caps.defaultPaper = static_cast<int>(i);
    }
  }
  // No default matched: the first paper stands in, so a printer with any paper always has a
  // default.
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
    // A choice without display text shows its keyword; the default is the choice equal to the
    // option's default.
    AddBin(caps, taken, choice.choice, choice.text[0] ? choice.text : choice.choice,
           std::strcmp(choice.choice, option->defchoice) == 0);
  }
}

// The Resolution option lists the choices; the DefaultResolution attribute fills in only what the
// option lacks.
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
    // The attribute names the default only when the option gave none or an empty one.
    if (defaultText == nullptr || defaultText[0] == 0) {
      defaultText = attr->value;
    }
  }
  std::pair<LONG, LONG> r;
  // An unreadable default falls back to the first listed resolution; with none at all the default
  // stays as PrinterCaps has it.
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
      // Duplex is supported when any choice is two-sided, whichever it is.
      caps.duplex = caps.duplex || DuplexFromChoice(option->choices[i].choice) != DMDUP_SIMPLEX;
    }
    caps.defaultDuplex = DuplexFromChoice(option->defchoice);
  }
  caps.colorDevice = ppd->color_device != 0;
  caps.defaultColor = caps.colorDevice;
  // ColorModel is consulted only on a color device; a gray default then means monochrome by
  // default.
  if (ppd_option_t* option = ppdFindOption(ppd, "ColorModel"); option != nullptr && caps.colorDevice) {
    caps.defaultColor = !IsGrayModel(option->defchoice);
  }
}

// The first value as text, or empty when the attribute is missing or not text.
std::string AttributeText(ipp_t* response, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* v = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
  return v != nullptr ? v : "";
}

std::vector<std::string> AttributeTexts(ipp_t* response, const char* name) {
  std::vector<std::string> texts;
  if (ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO); a != nullptr) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      if (const char* v = ippGetString(a, i, nullptr); v != nullptr) texts.emplace_back(v);
    }
  }
  return texts;
}

// Zero when the attribute is missing.
int AttributeInteger(ipp_t* response, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
  return a != nullptr ? ippGetInteger(a, 0) : 0;
}

// Capabilities from the printer's IPP attributes, for a printer that has no PPD. False when the
// print system does not know the printer.
bool ReadIppCaps(const std::string& printer, PrinterCaps& caps) {
  static const char* const kCapsAttributes[] = {
      "media-supported",           "media-default",
      "media-left-margin-supported", "media-right-margin-supported",
      "media-top-margin-supported",  "media-bottom-margin-supported",
      "media-source-supported",    "media-source-default",
      "printer-resolution-supported", "printer-resolution-default",
      "sides-supported",           "sides-default",
      "color-supported",           "print-color-mode-default",
  };
  ipp_t* response = GetPrinterAttributes(printer, kCapsAttributes, std::size(kCapsAttributes));
  if (response == nullptr) {
    return false;
  }
  auto text = [&](const char* name) -> std::string {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
    const char* v = a != nullptr ? ippGetString(a, 0, nullptr) : nullptr;
    return v != nullptr ? v : "";
  };
  auto margin = [&](const char* name) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_INTEGER);
    // IPP margins are hundredths of a millimetre; 2540 of them make 72 points, e.g. 423 → about 12
    // pt. Negative values count as 0.
    return a != nullptr ? std::max(0, ippGetInteger(a, 0)) * 72.0 / 2540.0 : 0.0;
  };
  const double left = margin("media-left-margin-supported");
  const double right = margin("media-right-margin-supported");
  const double top = margin("media-top-margin-supported");
  const double bottom = margin("media-bottom-margin-supported");
  const std::string defaultMedia = text("media-default");
  // AddMediaPapers makes each paper wholly printable; the loop below then applies the printer's
  // margins to every paper.
  AddMediaPapers(AttributeTexts(response, "media-supported"), defaultMedia, caps);
  for (PaperCaps& paper : caps.papers) {
    paper.left = left;
    paper.bottom = bottom;
    // E.g. width 612 pt with a 12 pt right margin gives a right edge of 600; margins larger than
    // the paper leave a printable width of zero instead of a negative one.
    paper.right = std::max(left, paper.widthPt - right);
    paper.top = std::max(bottom, paper.lengthPt - top);
  }
  // Bins get their own set of taken numbers, separate from the papers'.
  std::vector<std::int16_t> taken;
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
        // Per-centimetre resolutions become per inch with integer rounding down, e.g. 118 → 299.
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
      // The prefix test matches both two-sided-long-edge and two-sided-short-edge.
      caps.duplex = caps.duplex || (side != nullptr && std::strncmp(side, "two-sided", 9) == 0);
    }
    const std::string side = text("sides-default");
    caps.defaultDuplex = side == "two-sided-long-edge"    ? DMDUP_VERTICAL
                         : side == "two-sided-short-edge" ? DMDUP_HORIZONTAL
                                                          : DMDUP_SIMPLEX;
  }
  ipp_attribute_t* color = ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN);
  caps.colorDevice = color != nullptr && ippGetBoolean(color, 0);
  // Color by default unless the default print mode is monochrome; never on a device without color.
  caps.defaultColor = caps.colorDevice && text("print-color-mode-default") != "monochrome";
  ippDelete(response);
  return true;
}

// The capabilities of the printer's opened PPD, which is closed; false when it could not be opened.
bool ReadPpd(const std::string& printer, ppd_file_t* ppd, PrinterCaps& caps) {
  // Reset first, so a failed read leaves no half-filled capabilities.
  caps = PrinterCaps{};
  if (ppd == nullptr) {
    int line = 0;
    // The library keeps the reason and line of its last failed open, which go into the error text.
    const ppd_status_t status = ppdLastError(&line);
    SetLastPrinterError(ERROR_INVALID_DATA, "PPD status " + std::to_string(static_cast<int>(status)),
                        "the PPD of '" + printer + "' cannot be read: " + ppdErrorString(status) + " on line " +
                            std::to_string(line));
    return false;
  }
  ReadPapers(ppd, caps);
  ReadBins(ppd, caps);
  ReadResolutions(ppd, caps);
  ReadDuplexAndColor(ppd, caps);
  // The PPD is closed here; the caller must not use the pointer afterwards.
  ppdClose(ppd);
  return true;
}

// Capabilities from the PPD when the printer has one (`ppd` gets its bytes), else from its IPP
// attributes.
bool ReadCaps(const std::string& printer, PrinterCaps& caps, std::shared_ptr<const std::string>& ppd) {
  bool missing = false;
  // Only a printer reported as having no PPD falls back to IPP attributes; any other failure to
  // fetch it fails the read.
  const int fd = FetchPpd(printer, missing);
  if (fd < 0) {
    caps = PrinterCaps{};
    return missing && ReadIppCaps(printer, caps);
  }
  auto bytes = std::make_shared<std::string>();
  // The bytes are kept only when the whole file was read and the descriptor could be rewound, so
  // the library then parses the same file from its start.
  if (ReadWholeFile(fd, *bytes) && lseek(fd, 0, SEEK_SET) == 0) {
    ppd = std::move(bytes);
  }
  // The library reads the descriptor through a file of its own and closes it, read or not.
  return ReadPpd(printer, ppdOpenFd(fd), caps);
}

// Besides the description, printer-config-change-time feeds the key that decides whether stored
// capabilities are still valid.
const char* const kDescriptionAttributes[] = {
    "printer-name",  "device-uri",           "printer-make-and-model", "printer-info", "printer-location",
    "printer-state", "printer-state-reasons", "printer-config-change-time", "printer-is-accepting-jobs",
};

// Capabilities read before, kept per printer until its configuration changes. The key holds the
// scheduler's configuration-change time with the driver and device, so a printer set up again with
// another PPD is read again.
class CapsStore {
 public:
  std::shared_ptr<const PrinterCaps> Find(const std::string& printer, const std::string& key) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_entries.find(printer);
    // Null when the printer's stored key differs, so a reconfigured printer is read again.
    return it != m_entries.end() && it->second.first == key ? it->second.second : nullptr;
  }
  void Keep(const std::string& printer, const std::string& key, std::shared_ptr<const PrinterCaps> caps) {
    std::lock_guard<std::mutex> guard(m_lock);
    // One entry per printer: a new key replaces the old capabilities.
    m_entries[printer] = {key, std::move(caps)};
  }

 private:
  std::mutex m_lock;
  std::map<std::string, std::pair<std::string, std::shared_ptr<const PrinterCaps>>> m_entries;
};

CapsStore& Store() {
  // Created on first use; its mutex lets all threads share it.
  static CapsStore store;
  return store;
}

// Reads the printer: one request for its description, and its capabilities only when they
// changed since they were read last.
std::shared_ptr<const PrinterRecord> ReadPrinter(const std::string& printer) {
  ipp_t* response = GetPrinterAttributes(printer, kDescriptionAttributes, std::size(kDescriptionAttributes));
  if (response == nullptr) {
    return nullptr;
  }
  auto record = std::make_shared<PrinterRecord>();
  PrinterInfo2& info = record->info;
  info.name = printer;
  info.port = AttributeText(response, "device-uri");
  info.driver = AttributeText(response, "printer-make-and-model");
  info.comment = AttributeText(response, "printer-info");
  info.location = AttributeText(response, "printer-location");
  info.status = CupsSpooler::MapPrinterStatus(AttributeInteger(response, "printer-state"),
                                              AttributeTexts(response, "printer-state-reasons"),
                                              CupsSpooler::AcceptsJobs(response));
  // Taken before the response is freed, since it is read from it.
  const std::string key = ConfigurationKey(response);
  ippDelete(response);
  record->caps = Store().Find(printer, key);
  if (record->caps == nullptr) {
    auto caps = std::make_shared<PrinterCaps>();
    // A failed capabilities read stores nothing, so the next read tries again.
    if (!ReadCaps(printer, *caps, record->ppd)) {
      return nullptr;
    }
    record->caps = caps;
    Store().Keep(printer, key, record->caps);
  }
  // The default device mode is rebuilt on every read, from the capabilities, so it carries no
  // driver bytes.
  DEVMODEW dm;
  BuildDefaultDevMode(printer, *record->caps, dm);
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&dm);
  info.devMode.assign(bytes, bytes + sizeof dm);
  return record;
}

// The gathers open on this thread, innermost first.
thread_local PrinterCapsGather* t_gather = nullptr;

// The innermost open gather of the printer on this thread, from `gather` outwards; null without one.
PrinterCapsGather* OpenGather(const std::string& printer, PrinterCapsGather* gather = t_gather) {
  while (gather != nullptr && gather->Printer() != printer) {
    gather = gather->Outer();
  }
  return gather;
}

// The printer as this thread's open gather of it has read it, or as read now.
std::shared_ptr<const PrinterRecord> Lookup(const std::string& printer) {
  PrinterCapsGather* gather = OpenGather(printer);
  // Outside any gather of this printer every call asks the scheduler again.
  return gather != nullptr ? gather->Record() : ReadPrinter(printer);
}

// Converts to UTF-16 and fills exactly `chars` units: longer names are cut, shorter ones padded
// with zeros, so a name that fills every unit has no terminator unless the caller sets one.
void CopyName(char16_t* slot, int chars, const std::string& name) {
  const std::u16string text = Utf8ToUtf16(name);
  const std::size_t n = std::min<std::size_t>(text.size(), chars);
  std::copy_n(text.data(), n, slot);
  std::fill(slot + n, slot + chars, u'\0');
}

// Points to device pixels, e.g. 612 pt at 300 dpi → 2550.
int Scale(double points, int dpi) { return static_cast<int>(std::lround(points * dpi / 72.0)); }

}  // namespace

// The object behind an HDC: sizes and offsets in device pixels at dpiX by dpiY, already turned for
// landscape.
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

void SetLastPrinterError(DWORD error) {
  t_lastError = error;
  // Clears the text so LastPrinterErrorText falls back to the scheduler's answer.
  t_callFailure.clear();
}

void SetLastPrinterError(DWORD error, const std::string& code, const std::string& cause) {
  t_lastError = error;
  t_callFailure = code + ": " + cause;
}

// An error set with a text wins; otherwise the scheduler's last code and failure text are read
// through a spooler built without a program, which marks no jobs.
std::string LastPrinterErrorText() {
  if (!t_callFailure.empty()) return t_callFailure;
  // The scheduler's answer, or what came instead of one, as the spooler's lines give it.
  CupsSpooler spooler;
  const std::string code = spooler.LastErrorCode();
  if (code.empty()) return "error " + std::to_string(t_lastError) + ": no failure of the print system is known";
  return code + ": " + spooler.LastFailureText();
}

const PaperCaps* PrinterCaps::FindPaper(std::int16_t id) const {
  const auto it = std::find_if(papers.begin(), papers.end(), [&](const PaperCaps& p) { return p.id == id; });
  return it == papers.end() ? nullptr : &*it;
}

// Numbers taken by papers already in `caps` are kept out, so appended papers never reuse them.
void AddMediaPapers(const std::vector<std::string>& media, const std::string& defaultMedia, PrinterCaps& caps) {
  std::vector<std::int16_t> taken;
  for (const PaperCaps& paper : caps.papers) {
    taken.push_back(paper.id);
  }
  for (const std::string& name : media) {
    pwg_media_t* pwg = pwgMediaForPWG(name.c_str());
    // Names the PWG table does not know, or without a size, are skipped.
    if (pwg == nullptr || pwg->width <= 0 || pwg->length <= 0) {
      continue;
    }
    PaperCaps paper;
    paper.keyword = pwg->ppd != nullptr ? pwg->ppd : name;
    paper.name = paper.keyword;
    // PWG sizes are hundredths of a millimetre, e.g. 21000 → about 595.3 pt; the margins start as
    // the whole sheet.
    paper.widthPt = pwg->width * 72.0 / 2540.0;
    paper.lengthPt = pwg->length * 72.0 / 2540.0;
    paper.right = paper.widthPt;
    paper.top = paper.lengthPt;
    if (defaultMedia == name) {
      // The index this paper is about to get from AddPaper below.
      caps.defaultPaper = static_cast<int>(caps.papers.size());
    }
    AddPaper(caps, taken, paper, name);
  }
  if (caps.defaultPaper < 0 && !caps.papers.empty()) {
    caps.defaultPaper = 0;
  }
}

// Pushes this gather on the thread's stack; gathers must end in the reverse order they began, on
// the same thread, for the destructor's pop to restore the right top.
PrinterCapsGather::PrinterCapsGather(std::string printer) : m_printer(std::move(printer)), m_outer(t_gather) {
  t_gather = this;
}

PrinterCapsGather::~PrinterCapsGather() { t_gather = m_outer; }

std::shared_ptr<const PrinterRecord> PrinterCapsGather::Record() {
  // Read lazily, once per gather; a failed read stays null and is tried again on the next call.
  if (m_record == nullptr) {
    // A gather inside another one of the same printer shares its read.
    PrinterCapsGather* outer = OpenGather(m_printer, m_outer);
    m_record = outer != nullptr ? outer->Record() : ReadPrinter(m_printer);
  }
  return m_record;
}

bool GetPrinterPpd(const std::string& printer, std::string& ppd) {
  if (!CheckPrinterName(printer)) {
    return false;
  }
  // A gather that fetched the PPD hands it on instead of a second download.
  if (PrinterCapsGather* gather = OpenGather(printer); gather != nullptr) {
    const std::shared_ptr<const PrinterRecord> record = gather->Record();
    if (record != nullptr && record->ppd != nullptr) {
      ppd = *record->ppd;
      return true;
    }
  }
  bool missing = false;
  const int fd = FetchPpd(printer, missing);
  if (fd < 0) {
    return false;
  }
  std::string bytes;
  const bool read = ReadWholeFile(fd, bytes);
  // Saved before close, which may change errno.
  const int error = errno;
  close(fd);
  if (!read) {
    SetLastPrinterError(ERROR_INVALID_DATA, "errno " + std::to_string(error),
                        "the PPD of '" + printer + "' cannot be read back: " + std::strerror(error));
    return false;
  }
  ppd = std::move(bytes);
  return true;
}

void BuildDefaultDevMode(const std::string& printer, const PrinterCaps& caps, DEVMODEW& dm) {
  // Zeroed first, so every field without a DM_* bit stays 0, dmDriverExtra among them.
  dm = DEVMODEW{};
  CopyName(dm.dmDeviceName, 32, printer);
  // A name of 32 units or more is cut to 31 to keep a terminator.
  dm.dmDeviceName[31] = u'\0';
  dm.dmSpecVersion = DM_SPECVERSION;
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_ORIENTATION | DM_SCALE | DM_COPIES | DM_COLLATE;
  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmScale = 100;
  dm.dmCopies = 1;
  // Paper fields are set only when the printer has a default paper; sizes come in tenths of a
  // millimetre.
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
  // dmPrintQuality holds the horizontal dpi here, not a quality level.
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
  // Each string is counted as UTF-16 with its terminator, e.g. "lp" adds 6 bytes; the device mode
  // bytes follow.
  std::size_t size = 136;  // the fixed part of the record: pointers and numbers
  for (const std::string* s : {&name, &port, &driver, &comment, &location}) {
    size += (Utf16Length(*s) + 1) * 2;
  }
  return size + devMode.size();
}

// Succeeds only inside an open gather of the printer; it never asks the scheduler without one.
bool GetGatheredPrinterInfo(const std::string& printer, PrinterInfo2& info) {
  PrinterCapsGather* gather = OpenGather(printer);
  const std::shared_ptr<const PrinterRecord> record = gather != nullptr ? gather->Record() : nullptr;
  if (record == nullptr) {
    return false;
  }
  info = record->info;
  return true;
}

bool GetPrinterInfo2(const std::string& printer, PrinterInfo2& info) {
  const std::shared_ptr<const PrinterRecord> record = Lookup(printer);
  if (record == nullptr) {
    return false;
  }
  info = record->info;
  return true;
}

bool GetPrinterStatus(const std::string& printer, DWORD& status) {
  // State is read fresh on every call, bypassing gathers and the store.
  static const char* const kStateAttributes[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};
  ipp_t* response = GetPrinterAttributes(printer, kStateAttributes, std::size(kStateAttributes));
  if (response == nullptr) {
    return false;
  }
  status = CupsSpooler::MapPrinterStatus(AttributeInteger(response, "printer-state"),
                                         AttributeTexts(response, "printer-state-reasons"),
                                         CupsSpooler::AcceptsJobs(response));
  ippDelete(response);
  return true;
}

bool GetDocumentProperties(const std::string& printer, std::vector<BYTE>& devMode) {
  const std::shared_ptr<const PrinterRecord> record = Lookup(printer);
  if (record == nullptr) {
    return false;
  }
  devMode = record->info.devMode;
  return true;
}

int DeviceCapabilities(const char* device, const char* port, WORD capability, void* output, std::size_t capacity,
                       const DEVMODEW* devMode) {
  if (device == nullptr) {
    SetLastPrinterError(ERROR_INVALID_PARAMETER, "no printer", "no printer was named");
    return -1;
  }
  const std::shared_ptr<const PrinterRecord> record = Lookup(device);
  if (record == nullptr) {
    return -1;
  }
  return DeviceCapabilities(*record->caps, capability, output, capacity);
}

// A null `output` returns the count alone, for sizing; `capacity` counts items, not bytes, e.g. 5
// papers need capacity 5 for DC_PAPERS.
int DeviceCapabilities(const PrinterCaps& caps, WORD capability, void* output, std::size_t capacity) {
  std::size_t count = 0;
  switch (capability) {
    case DC_BINS:
    case DC_BINNAMES:
      count = caps.bins.size();
      break;
    case DC_PAPERS:
    case DC_PAPERNAMES:
    case DC_PAPERSIZE:
      count = caps.papers.size();
      break;
    case DC_ENUMRESOLUTIONS:
      count = caps.resolutions.size();
      break;
    case DC_DUPLEX:
      // Yes-or-no capabilities return 1 or 0 and write nothing.
      return caps.duplex ? 1 : 0;
    case DC_COLORDEVICE:
      return caps.colorDevice ? 1 : 0;
    default:
      SetLastPrinterError(ERROR_NOT_SUPPORTED, "capability " + std::to_string(capability),
                          "no such capability is known");
      return -1;
  }
  if (output == nullptr) {
    return static_cast<int>(count);
  }
  if (capacity < count) {
    SetLastPrinterError(ERROR_INSUFFICIENT_BUFFER, "too small a buffer",
                        "room for " + std::to_string(capacity) + " items, " + std::to_string(count) + " needed");
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    switch (capability) {
      case DC_BINS: static_cast<WORD*>(output)[i] = static_cast<WORD>(caps.bins[i].id); break;
      case DC_BINNAMES:
        // Names go into fixed slots of kBinNameChars units each, cut or zero-padded by CopyName.
        CopyName(static_cast<char16_t*>(output) + i * kBinNameChars, kBinNameChars, caps.bins[i].name);
        break;
      case DC_PAPERS: static_cast<WORD*>(output)[i] = static_cast<WORD>(caps.papers[i].id); break;
      case DC_PAPERNAMES:
        CopyName(static_cast<char16_t*>(output) + i * kPaperNameChars, kPaperNameChars, caps.papers[i].name);
        break;
      // Width and height in tenths of a millimetre.
      case DC_PAPERSIZE: static_cast<POINT*>(output)[i] = {caps.papers[i].width, caps.papers[i].height}; break;
      case DC_ENUMRESOLUTIONS:
        // Two LONGs per resolution: horizontal then vertical dpi.
        static_cast<LONG*>(output)[2 * i] = caps.resolutions[i].first;
        static_cast<LONG*>(output)[2 * i + 1] = caps.resolutions[i].second;
        break;
    }
  }
  return static_cast<int>(count);
}

HDC CreatePrinterDC(const char* device, const DEVMODEW* devMode) {
  if (device == nullptr) {
    SetLastPrinterError(ERROR_INVALID_PARAMETER, "no printer", "no printer was named");
    return nullptr;
  }
  const std::shared_ptr<const PrinterRecord> record = Lookup(device);
  if (record == nullptr) {
    return nullptr;
  }
  return CreatePrinterDC(device, *record->caps, devMode);
}

// The printer's default device mode stands in for a null `devMode` and supplies the paper number
// when the given one has none.
HDC CreatePrinterDC(const std::string& device, const PrinterCaps& caps, const DEVMODEW* devMode) {
  DEVMODEW dm;
  BuildDefaultDevMode(device, caps, dm);
  const DEVMODEW& in = devMode != nullptr ? *devMode : dm;
  auto dc = std::make_unique<PrinterDC>();
  dc->dpiX = caps.defaultResolution.first;
  dc->dpiY = caps.defaultResolution.second;
  // Only a positive print quality is taken as dpi; the vertical one falls back to the horizontal.
  if ((in.dmFields & DM_PRINTQUALITY) && in.dmPrintQuality > 0) {
    dc->dpiX = in.dmPrintQuality;
    dc->dpiY = (in.dmFields & DM_YRESOLUTION) && in.dmYResolution > 0 ? in.dmYResolution : in.dmPrintQuality;
  }
  if (dc->dpiX <= 0 || dc->dpiY <= 0) {
    // No usable resolution at all: 300 by 300 dpi.
    dc->dpiX = dc->dpiY = 300;
  }
  // Paper: an explicit length and width win over the paper number, as the system's drivers do.
  double widthPt = 0, lengthPt = 0, left = 0, bottom = 0, right = 0, top = 0;
  // An explicit size has no margins: the whole sheet is printable, e.g. 2100 tenths of a
  // millimetre → about 595.3 pt.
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
      SetLastPrinterError(ERROR_INVALID_PARAMETER, "no such paper",
                          "'" + device + "' has no paper number " + std::to_string(id));
      return nullptr;
    }
  }
  dc->physicalWidth = Scale(widthPt, dc->dpiX);
  dc->physicalHeight = Scale(lengthPt, dc->dpiY);
  dc->offsetX = Scale(left, dc->dpiX);
  // The offset is measured from the top edge, e.g. length 792 pt and top 780 pt give 12 pt, 50 px
  // at 300 dpi.
  dc->offsetY = Scale(lengthPt - top, dc->dpiY);
  dc->horzRes = Scale(right - left, dc->dpiX);
  dc->vertRes = Scale(top - bottom, dc->dpiY);
  // Landscape swaps every horizontal value with its vertical one.
  if ((in.dmFields & DM_ORIENTATION) && in.dmOrientation == DMORIENT_LANDSCAPE) {
    std::swap(dc->dpiX, dc->dpiY);
    std::swap(dc->physicalWidth, dc->physicalHeight);
    std::swap(dc->offsetX, dc->offsetY);
    std::swap(dc->horzRes, dc->vertRes);
  }
  // Never color on a device without color; otherwise the device mode's choice, or the printer's
  // default when it makes none.
  dc->color = caps.colorDevice && ((in.dmFields & DM_COLOR) ? in.dmColor == DMCOLOR_COLOR : caps.defaultColor);
  // The caller owns the context and frees it with DeleteDC.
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
    // -1 stands for more than a palette's colors; a monochrome context reports 2.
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
