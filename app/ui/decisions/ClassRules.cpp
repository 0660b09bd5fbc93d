/*
 * Checks printer-class text, shortens long printer names by UTF-8 character count, and keeps one
 * sheet's configured and typed classes. Typed classes are deduplicated, ignoring ASCII case, both
 * when they are added and when they are committed into a configured list.
 */
#include "app/ui/decisions/ClassRules.h"

#include "platform/text/TextConv.h"

namespace {

// Characters, not bytes: the names are UTF-8.
std::size_t CountChars(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) are skipped, so each multi-byte character counts once.
    if ((c & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::string FirstChars(const std::string& text, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Cuts before the lead byte of character chars+1: for "abcd" and 2, i reaches 2 with count 2
    // and "ab" is returned; a text with no more characters than that comes back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == chars) {
      return text.substr(0, i);
    }
  }
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return std::string();
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string ShortenPrinterName(const std::string& name) {
  if (CountChars(name) <= kMaxClassDialogName) {
    return name;
  }
  return FirstChars(name, kMaxClassDialogName) + "...";
}

UINT CheckClassText(const std::string& text) {
  // Blanks and commas are checked first, so a long text with a blank reports the blank, not the
  // length.
  if (text.find_first_of(" \t,") != std::string::npos) {
    return IDS_CLASS_NO_BLANKS;
  }
  if (CountChars(text) > kMaxClassChars) {
    return IDS_CLASS_TOO_LONG;
  }
  return 0;
}

bool ContainsNoCase(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& entry : list) {
    if (platform::EqualsNoCaseAscii(entry, text)) {
      return true;
    }
  }
  return false;
}

void CSheetClasses::Reset(std::vector<std::string> configured) {
  m_configured = std::move(configured);
  m_typed.clear();
}

std::vector<std::string> CSheetClasses::Offered() const {
  std::vector<std::string> all = m_configured;
  all.insert(all.end(), m_typed.begin(), m_typed.end());
  return all;
}

bool CSheetClasses::AddTyped(const std::string& text) {
  const std::string trimmed = Trim(text);
  // Checked against Offered, so a typed class cannot repeat a configured one either.
  if (trimmed.empty() || ContainsNoCase(Offered(), trimmed)) {
    return false;
  }
  m_typed.push_back(trimmed);
  return true;
}

void CSheetClasses::Commit(std::vector<std::string>& classes) const {
  for (const std::string& typed : m_typed) {
    if (!ContainsNoCase(classes, typed)) {
      classes.push_back(typed);
    }
  }
}
