#include "platform/print/PrinterTicketInfo.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <strings.h>

#include "platform/print/DeviceCaps.h"
#include "platform/print/PrinterOptions.h"
#include "platform/print/PrinterReads.h"
#include "platform/text/WinTypes.h"

// The PPD interface of libcups is marked deprecated but is the one that reads PPD files.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {

namespace {

// The n-up counts a print ticket can name.
constexpr int kPagesPerSheet[] = {1, 2, 4, 6, 8, 9, 16};

// A destination's options: the printer's defaults, then its lpoptions.
struct Options {
  int count = 0;
  cups_option_t* list = nullptr;
  Options() = default;
  ~Options() { cupsFreeOptions(count, list); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  std::string Get(const char* name) const {
    const char* value = cupsGetOption(name, count, list);
    return value != nullptr ? value : "";
  }
};

// An attribute's values as one option value, as the client library writes them: a single text as
// it is; else the values joined by commas, numbers in decimal, texts with blanks, quotes and
// backslashes escaped.
std::string OptionValue(ipp_attribute_t* attr) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  const bool numeric = tag == IPP_TAG_INTEGER || tag == IPP_TAG_ENUM || tag == IPP_TAG_BOOLEAN || tag == IPP_TAG_RANGE;
  if (ippGetCount(attr) == 1 && !numeric) {
    const char* text = ippGetString(attr, 0, nullptr);
    return text != nullptr ? text : "";
  }
  std::string value;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    if (i > 0) value += ',';
    switch (tag) {
      case IPP_TAG_INTEGER:
      case IPP_TAG_ENUM: value += std::to_string(ippGetInteger(attr, i)); break;
      case IPP_TAG_BOOLEAN: value += ippGetBoolean(attr, i) ? "true" : "false"; break;
      case IPP_TAG_RANGE: {
        int upper = 0;
        const int lower = ippGetRange(attr, i, &upper);
        value += lower == upper ? std::to_string(lower) : std::to_string(lower) + "-" + std::to_string(upper);
        break;
      }
      default:
        for (const char* c = ippGetString(attr, i, nullptr); c != nullptr && *c != '\0'; ++c) {
          if (std::strchr(" \t\n\\'\"", *c) != nullptr) value += '\\';
          value += *c;
        }
    }
  }
  return value;
}

// The destination's options as the client library gives them: every "-default" attribute of the
// printer as the option it is the default of, then the lpoptions lines of the printer.
void ReadDestinationOptions(const std::string& printer, ipp_t* response, Options& options) {
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    const ipp_tag_t tag = ippGetValueTag(attr);
    if (name == nullptr || ippGetGroupTag(attr) != IPP_TAG_PRINTER || std::strncmp(name, "notify-", 7) == 0 ||
        std::strncmp(name, "print-quality-", 14) == 0 ||
        (tag != IPP_TAG_BOOLEAN && tag != IPP_TAG_ENUM && tag != IPP_TAG_INTEGER && tag != IPP_TAG_KEYWORD &&
         tag != IPP_TAG_NAME && tag != IPP_TAG_RANGE)) {
      continue;
    }
    const char* suffix = std::strstr(name, "-default");
    if (suffix == nullptr) continue;
    const std::string option(name, suffix);
    // A media default already set stays.
    if (strcasecmp(option.c_str(), "media") == 0 && cupsGetOption("media", options.count, options.list) != nullptr) {
      continue;
    }
    options.count = cupsAddOption(option.c_str(), OptionValue(attr).c_str(), options.count, &options.list);
  }
  for (const std::string& text : DestinationOptionTexts(printer)) {
    options.count = cupsParseOptions(text.c_str(), options.count, &options.list);
  }
}

// An opened copy of the PPD; null when the bytes are no PPD.
ppd_file_t* OpenPpd(const std::string& bytes) {
  char name[1024];
  const int fd = cupsTempFd(name, sizeof name);
  if (fd < 0) {
    return nullptr;
  }
  unlink(name);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != bytes.size() || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  // The library reads the descriptor through a file of its own and closes it, read or not.
  return ppdOpenFd(fd);
}

// PPDs read before (null for a printer without one), kept per printer until its configuration
// changes: the key holds the scheduler's configuration-change time with the driver and device.
// Only the printers used last are kept, which serves the providers opened one after the other on
// the same printer without holding every printer's PPD.
class PpdStore {
 public:
  static constexpr std::size_t kPrinters = 32;

  bool Find(const std::string& printer, const std::string& key, std::shared_ptr<const std::string>& ppd) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_entries.find(printer);
    if (it == m_entries.end() || it->second.key != key) return false;
    it->second.used = ++m_uses;
    ppd = it->second.ppd;
    return true;
  }
  void Keep(const std::string& printer, const std::string& key, std::shared_ptr<const std::string> ppd) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries[printer] = {key, std::move(ppd), ++m_uses};
    if (m_entries.size() > kPrinters) {
      m_entries.erase(std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      }));
    }
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> ppd;
    unsigned long used = 0;
  };
  std::mutex m_lock;
  std::map<std::string, Entry> m_entries;
  unsigned long m_uses = 0;
};

PpdStore& Ppds() {
  static PpdStore store;
  return store;
}

// The printer's PPD, from the store while the printer's configuration is unchanged; null when it
// has none or it could not be fetched.
std::shared_ptr<const std::string> PrinterPpd(const std::string& printer, ipp_t* response) {
  const std::string key = ConfigurationKey(response);
  std::shared_ptr<const std::string> ppd;
  if (Ppds().Find(printer, key, ppd)) {
    return ppd;
  }
  bool missing = false;
  const int fd = FetchPpd(printer, missing);
  if (fd >= 0) {
    auto bytes = std::make_shared<std::string>();
    if (ReadWholeFile(fd, *bytes)) ppd = std::move(bytes);
    close(fd);
  }
  if (ppd != nullptr || missing) {
    Ppds().Keep(printer, key, ppd);
  }
  return ppd;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) {
      items.push_back(item);
    }
  }
  return items;
}

// A finishings value as its keyword; numbers are the IPP enumeration.
std::string FinishingKeyword(const std::string& item) {
  if (!item.empty() && std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return ippEnumString("finishings", std::atoi(item.c_str()));
  }
  return item;
}

// The printer's n-up, finishing and job-password abilities from its attributes.
void ReadAbilities(ipp_t* response, PrinterTicketInfo& info) {
  if (ipp_attribute_t* a = ippFindAttribute(response, "number-up-supported", IPP_TAG_ZERO)) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      int lower = 0, upper = 0;
      if (ippGetValueTag(a) == IPP_TAG_RANGE) {
        lower = ippGetRange(a, i, &upper);
      } else {
        lower = upper = ippGetInteger(a, i);
      }
      for (int count : kPagesPerSheet) {
        if (count >= lower && count <= upper &&
            std::find(info.numberUpSupported.begin(), info.numberUpSupported.end(), count) ==
                info.numberUpSupported.end()) {
          info.numberUpSupported.push_back(count);
        }
      }
    }
  }
  if (ipp_attribute_t* a = ippFindAttribute(response, "number-up-default", IPP_TAG_INTEGER)) {
    info.numberUpDefault = ippGetInteger(a, 0);
  }
  if (ipp_attribute_t* a = ippFindAttribute(response, "number-up-layout-supported", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      info.layoutsSupported.push_back(ippGetString(a, i, nullptr));
    }
  }
  for (auto [name, list] : {std::pair{"finishings-supported", &info.finishingsSupported},
                            std::pair{"finishings-default", &info.finishingsDefault}}) {
    if (ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ENUM)) {
      for (int i = 0; i < ippGetCount(a); ++i) {
        list->push_back(ippEnumString("finishings", ippGetInteger(a, i)));
      }
    }
  }
  if (ipp_attribute_t* a = ippFindAttribute(response, "job-password-supported", IPP_TAG_INTEGER)) {
    info.jobPasswordSupported = ippGetInteger(a, 0);
  }
}

// The PPD's options with their current choices: its defaults, after the destination's options.
// False when the bytes are no PPD.
bool ReadPpdOptions(const std::string& bytes, const Options& options, PrinterTicketInfo& info) {
  ppd_file_t* ppd = OpenPpd(bytes);
  if (ppd == nullptr) {
    return false;
  }
  ppdMarkDefaults(ppd);
  // The destination's choices of the PPD's own options (lpoptions included). Only options the PPD
  // has are marked: the IPP ones (finishings, number-up) are read as IPP values.
  for (int i = 0; i < options.count; ++i) {
    if (ppdFindOption(ppd, options.list[i].name) != nullptr) {
      ppdMarkOption(ppd, options.list[i].name, options.list[i].value);
    }
  }
  for (ppd_option_t* option = ppdFirstOption(ppd); option != nullptr; option = ppdNextOption(ppd)) {
    PpdOptionInfo item;
    item.keyword = option->keyword;
    for (int i = 0; i < option->num_choices; ++i) {
      item.choices.push_back(option->choices[i].choice);
    }
    const ppd_choice_t* marked = ppdFindMarkedChoice(ppd, option->keyword);
    item.current = marked != nullptr ? marked->choice : option->defchoice;
    info.options.push_back(std::move(item));
  }
  ppdClose(ppd);
  return true;
}

}  // namespace

bool GetPrinterTicketInfo(const std::string& printer, PrinterTicketInfo& info) {
  info = PrinterTicketInfo{};
  // One request for the abilities, the defaults and what tells whether the PPD changed.
  static const char* const kAttributes[] = {
      "number-up-supported",        "number-up-default",      "number-up-layout-supported",
      "finishings-supported",       "finishings-default",     "job-password-supported",
      "printer-config-change-time", "printer-make-and-model", "device-uri",
      "printer-defaults"};
  ipp_t* response = GetPrinterAttributes(printer, kAttributes, std::size(kAttributes));
  if (response == nullptr) {
    return false;
  }
  Options options;
  ReadDestinationOptions(printer, response, options);
  const std::shared_ptr<const std::string> ppd = PrinterPpd(printer, response);
  info.raw = ppd == nullptr || !ReadPpdOptions(*ppd, options, info);
  if (!info.raw) {
    ReadAbilities(response, info);
    const std::string numberUp = options.Get("number-up");
    if (!numberUp.empty()) {
      info.numberUpDefault = std::atoi(numberUp.c_str());
    }
    info.layoutDefault = options.Get("number-up-layout");
    const std::string finishings = options.Get("finishings");
    if (!finishings.empty()) {
      info.finishingsDefault.clear();
      for (const std::string& item : SplitList(finishings)) {
        info.finishingsDefault.push_back(FinishingKeyword(item));
      }
    }
    info.jobPasswordDefault = options.Get("job-password");
  }
  ippDelete(response);
  return true;
}

}  // namespace platform
