#include "jobs/remoteconfig/PrinterChangeText.h"

#include <algorithm>

namespace {

void AppendLine(std::string& text, const char* kind, const CPrinterInfo& printer) {
  text += kind;
  text += ',' + std::to_string(printer.m_nID) + ',' + printer.m_strName + '\n';
}

}  // namespace

std::string BuildPrinterChangeText(const std::vector<CPrinterInfo>& removed, const std::vector<CPrinterInfo>& listed,
                                   const std::vector<CPrinterInfo>& added) {
  std::string text = "FORMATVERSION=1\n";
  for (const CPrinterInfo& printer : removed) AppendLine(text, "del", printer);
  for (const CPrinterInfo& printer : listed) {
    const bool isNew = std::any_of(added.begin(), added.end(), [&](const CPrinterInfo& a) {
      return a.m_nID == printer.m_nID && a.m_strName == printer.m_strName;
    });
    if (!isNew) AppendLine(text, "old", printer);
  }
  for (const CPrinterInfo& printer : added) AppendLine(text, "new", printer);
  text += '\n';
  return text;
}
