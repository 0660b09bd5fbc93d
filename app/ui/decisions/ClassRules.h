// The printer-class dialog's rules, and the classes one settings sheet offers.
#pragma once

#include <string>
#include <vector>

#include "platform/text/WinTypes.h"

constexpr UINT IDS_CLASS_NO_BLANKS = 51;
constexpr UINT IDS_CLASS_TOO_LONG = 53;
constexpr std::size_t kMaxClassChars = 7;
constexpr std::size_t kMaxClassDialogName = 30;

// A printer name of more than 30 characters is shown as its first 30 and "...".
std::string ShortenPrinterName(const std::string& name);
// 0 when the class text may be taken; 51 for a blank or a comma; 53 for more than 7 characters.
UINT CheckClassText(const std::string& text);

// The classes of one sheet: those of "PrinterClasses", then the ones typed in its class dialogs,
// which later class dialogs offer too. The typed ones join "PrinterClasses" only with the sheet's
// OK (Commit); a cancelled sheet forgets them.
class CSheetClasses {
 public:
  explicit CSheetClasses(std::vector<std::string> configured = {}) : m_configured(std::move(configured)) {}
  void Reset(std::vector<std::string> configured);
  std::vector<std::string> Offered() const;
  // Trims `text` and keeps it when it is not empty and not offered yet (ignoring case). True
  // when it was added.
  bool AddTyped(const std::string& text);
  // Appends the typed classes that `classes` lacks (ignoring case).
  void Commit(std::vector<std::string>& classes) const;
  const std::vector<std::string>& Typed() const { return m_typed; }

 private:
  std::vector<std::string> m_configured;
  std::vector<std::string> m_typed;
};

bool ContainsNoCase(const std::vector<std::string>& list, const std::string& text);
