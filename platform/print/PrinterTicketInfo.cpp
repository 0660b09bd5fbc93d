#include "platform/print/PrinterTicketInfo.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/print/DeviceCaps.h"
#include "platform/text/WinTypes.h"

// The PPD interface of libcups is marked deprecated but is the one that reads PPD files.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {

namespace {

// The n-up counts a print ticket can name.
constexpr int kPagesPerSheet[] = {1, 2, 4, 6, 8, 9, 16};

std::string DestOption(const cups_dest_t* dest, const char* name) {
  const char* value = cupsGetOption(name, dest->num_options, dest->options);
  return value != nullptr ? value : "";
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

void ReadAttributes(const std::string& printer, PrinterTicketInfo& info) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   printer.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  static const char* const kAttributes[] = {"number-up-supported", "number-up-default",
                                            "number-up-layout-supported", "finishings-supported",
                                            "finishings-default", "job-password-supported"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return;
  }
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
  ippDelete(response);
}

bool ReadPpdOptions(const std::string& printer, const cups_dest_t* dest, PrinterTicketInfo& info) {
  const char* file = cupsGetPPD2(CUPS_HTTP_DEFAULT, printer.c_str());
  if (file == nullptr) {
    return false;
  }
  const std::string path = file;
  ppd_file_t* ppd = ppdOpenFile(path.c_str());
  unlink(path.c_str());
  if (ppd == nullptr) {
    return false;
  }
  ppdMarkDefaults(ppd);
  cupsMarkOptions(ppd, dest->num_options, dest->options);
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
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.c_str(), nullptr);
  if (dest == nullptr) {
    SetLastPrinterError(ERROR_INVALID_PRINTER_NAME);
    return false;
  }
  info.raw = !ReadPpdOptions(printer, dest, info);
  if (!info.raw) {
    ReadAttributes(printer, info);
    const std::string numberUp = DestOption(dest, "number-up");
    if (!numberUp.empty()) {
      info.numberUpDefault = std::atoi(numberUp.c_str());
    }
    info.layoutDefault = DestOption(dest, "number-up-layout");
    const std::string finishings = DestOption(dest, "finishings");
    if (!finishings.empty()) {
      info.finishingsDefault.clear();
      for (const std::string& item : SplitList(finishings)) {
        info.finishingsDefault.push_back(FinishingKeyword(item));
      }
    }
    info.jobPasswordDefault = DestOption(dest, "job-password");
  }
  cupsFreeDests(1, dest);
  return true;
}

}  // namespace platform
