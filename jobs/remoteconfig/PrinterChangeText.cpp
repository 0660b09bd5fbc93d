/*
 * Writes and reads back the reload report. BuildPrinterChangeText emits the header, an optional
 * failure line, then del, old and new lines. ReloadFailureOf finds that failure line again in such
 * text. Both use kFailedLine, so they agree on where the cause begins.
 */
#include "jobs/remoteconfig/PrinterChangeText.h"

#include <algorithm>

namespace {

// The leading newline makes the marker match only at the start of a line.
constexpr const char kFailedLine[] = "\nfailed,";

void AppendLine(std::string& text, const char* kind, const CPrinterInfo& printer) {
  text += kind;
  text += ',' + std::to_string(printer.m_nID) + ',' + printer.m_strName + '\n';
}

}  // namespace

std::string BuildPrinterChangeText(const std::vector<CPrinterInfo>& removed, const std::vector<CPrinterInfo>& listed,
                                   const std::vector<CPrinterInfo>& added, const std::string* failure) {
  std::string text = "FORMATVERSION=1";
  if (failure != nullptr) {
    // One line: a cause that spans lines would read as printers.
    std::string cause = *failure;
    std::replace(cause.begin(), cause.end(), '\n', ' ');
    text += kFailedLine + cause;
  }
  text += '\n';
  for (const CPrinterInfo& printer : removed) AppendLine(text, "del", printer);
  for (const CPrinterInfo& printer : listed) {
    // A listed printer is left out of the "old" lines only when both its ID and its name match a
    // printer in `added`.
    const bool isNew = std::any_of(added.begin(), added.end(), [&](const CPrinterInfo& a) {
      return a.m_nID == printer.m_nID && a.m_strName == printer.m_strName;
    });
    if (!isNew) AppendLine(text, "old", printer);
  }
  for (const CPrinterInfo& printer : added) AppendLine(text, "new", printer);
  text += '\n';
  return text;
}

std::optional<std::string> ReloadFailureOf(const std::string& text) {
  const std::size_t start = text.find(kFailedLine);
  if (start == std::string::npos) return std::nullopt;
  // sizeof counts the terminating null, hence the minus one. For "FORMATVERSION=1\nfailed,disk\n",
  // start is 15 and from is 23, giving "disk". With no later newline, find yields npos and substr
  // takes the rest of the text.
  const std::size_t from = start + sizeof(kFailedLine) - 1;
  return text.substr(from, text.find('\n', from) - from);
}
