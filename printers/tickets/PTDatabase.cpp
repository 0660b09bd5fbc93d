/*
 * Holds the printer-definition database text and the one definition chosen from it, and uses that
 * definition to adapt the mapping templates and the printer's option names. The text is gathered
 * first through LoadFromDll and LoadCustomDb. SelectPrinterDef then scans it for the first
 * qv:printerdef start tag whose DriverName matches the driver and parses only that element into
 * m_selected. GetMapper and GetCapabilityReplacements read m_selected afterwards and return their
 * input unchanged while it has no name, so they only take effect after a selection.
 */
#include "printers/tickets/PTDatabase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/log/DebugLog.h"
#include "platform/system/File.h"
#include "platform/text/TextConv.h"
#include "printers/tickets/DbResource.h"
#include "printers/tickets/DecodeText.h"
#include "printers/tickets/MapperTemplates.h"
#include "printers/tickets/PrintTicketDll.h"
#include "printers/tickets/SearchData.h"

namespace {

constexpr std::string_view kDefTag = "<qv:printerdef";
constexpr std::string_view kDefClose = "</qv:printerdef>";
constexpr std::string_view kLibrarySuffix = ".so";
constexpr std::string_view kSideFileSuffix = ".xml";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of `needle` at or after `from`, ASCII letters compared without case.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || text.size() < needle.size()) {
    return std::string::npos;
  }
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && LowerAscii(text[i + k]) == LowerAscii(needle[k])) {
      ++k;
    }
    if (k == needle.size()) {
      return i;
    }
  }
  return std::string::npos;
}

// Both texts compared without regard to case (Unicode lower case of each UTF-16 unit).
bool EqualsNoCase(const std::string& a, const std::string& b) {
  const std::u16string wa = platform::Utf8ToUtf16(a);
  const std::u16string wb = platform::Utf8ToUtf16(b);
  if (wa.size() != wb.size()) {
    return false;
  }
  for (std::size_t i = 0; i < wa.size(); ++i) {
    if (platform::ToLowerUnicode(wa[i]) != platform::ToLowerUnicode(wb[i])) {
      return false;
    }
  }
  return true;
}

// The position of the ">" that ends the start tag at `begin` (quoted values passed over).
std::size_t FindTagEnd(std::string_view text, std::size_t begin) {
  // A '>' inside a quoted attribute value, e.g. DriverName="A>B", does not end the tag.
  char quote = 0;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string::npos;
}

bool StartTagNamesDriver(std::string_view tag, const std::string& driver) {
  std::string element(tag);
  // The start tag alone is not a complete element, so it is made self-closing before parsing:
  // <qv:printerdef DriverName="X"> becomes <qv:printerdef DriverName="X"/>, while a tag already
  // ending in "/>" is kept.
  if (element.size() < 2 || element[element.size() - 2] != '/') {
    element.insert(element.size() - 1, "/");
  }
  XNode node;
  XParseSettings settings;
  node.Load(element, &settings);
  if (settings.errorOccurred) {
    return false;
  }
  for (std::size_t i = 0; i < node.GetAttrCount(); ++i) {
    const XAttr* attr = node.GetAttr(i);
    // The attribute name is matched without ASCII case and the value without Unicode case, so
    // DriverName="abc" selects a driver named "ABC".
    if (platform::EqualsNoCaseAscii(attr->name, "DriverName") && EqualsNoCase(attr->value, driver)) {
      return true;
    }
  }
  return false;
}

struct CapFamily {
  const char* cap;
  const char* feature;
  const char* capabilityTarget;
  const char* defaultTarget;
};

// Ties each qv:cap name of a printer definition to the print-schema feature named by its
// qv:enumreplacer and to the two targets whose option names it translates; the NUp family covers
// only the direction, not the pages per sheet.
constexpr CapFamily kFamilies[] = {
    {"NUp", "PresentationDirection", "TNUpDirection", "TNUpDirDefault"},
    {"Staple", "JobStapleAllDocuments", "TStapleCapabilities", "TStapleDefault"},
    {"Bind", "JobBindAllDocuments", "TBindCapabilities", "TBindDefault"},
    {"Punch", "JobHolePunch", "TPunchCapabilities", "TPunchDefault"},
};

}  // namespace

CPTDatabase::CPTDatabase()
    : m_selected(std::make_unique<XNode>()),
      m_capabilitiesTemplate(kCapabilitiesTemplate),
      m_ticketTemplate(kTicketTemplate) {}

// A fresh node replaces the selection, so nothing of an earlier selection remains.
void CPTDatabase::Clear() { m_selected = std::make_unique<XNode>(); }

bool CPTDatabase::LoadFromDll(CPrintTicketDll& dll) {
  m_text = dll.LoadDbText();
  const std::string& path = dll.GetPath();
  // An empty path leaves the library's own text as the whole database; the function returns true
  // in every case.
  if (path.empty()) {
    return true;
  }
  // The side file is named after the library, e.g. libdefs.so gives libdefs.xml; a path with at
  // most one character before ".so" is refused.
  if (path.size() <= kLibrarySuffix.size() + 1 ||
      path.compare(path.size() - kLibrarySuffix.size(), kLibrarySuffix.size(), kLibrarySuffix) != 0) {
    LogMessage(LOG_ERROR, nullptr, "Unexpected file name of the XML DB: '%s'", path.c_str());
    return true;
  }
  const std::string side = path.substr(0, path.size() - kLibrarySuffix.size()) + std::string(kSideFileSuffix);
  if (!platform::PathExists(side)) {
    LogMessage(LOG_INFO, nullptr, "No printer definitions beside the library ('%s').", side.c_str());
    return true;
  }
  // The side file goes in front, so SelectPrinterDef, which takes the first match, finds its
  // definitions before the library's own.
  LoadCustomDb(side, true);
  return true;
}

bool CPTDatabase::LoadCustomDb(const std::string& path, bool inFront) {
  if (path.empty()) {
    LogMessage(LOG_INFO, nullptr, "No file name given to load custom DB from.");
    return true;
  }
  std::string text;
  if (!ReadDbFile(path, text)) {
    return false;
  }
  if (inFront) {
    m_text.insert(0, text);
  } else {
    m_text += text;
  }
  return true;
}

bool CPTDatabase::ReadDbFile(const std::string& path, std::string& text) {
  text.clear();
  platform::File file = platform::File::Open(path, platform::File::Mode::Read);
  if (!file) {
    LogMessage(LOG_ERROR, nullptr, "could not open '%s'! Error %d (%s)", path.c_str(), file.Error(),
               std::strerror(file.Error()));
    return false;
  }
  const long long size = file.Size();
  if (size < 0) {
    LogMessage(LOG_ERROR, nullptr, "could not open '%s'! Error %d (%s)", path.c_str(), file.Error(),
               std::strerror(file.Error()));
    return false;
  }
  // The size is bounded before the buffer is allocated, and a short read is refused rather than
  // decoded in part.
  if (static_cast<unsigned long long>(size) > kMaxDatabaseBytes) {
    LogMessage(LOG_ERROR, nullptr, "'%s' is too large for a printer-definition file (%lld bytes, at most %u)",
               path.c_str(), size, static_cast<unsigned>(kMaxDatabaseBytes));
    return false;
  }
  LogMessage(LOG_INFO, nullptr, "successfully opened '%s' (size = %d bytes)", path.c_str(), static_cast<int>(size));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const long long read = file.ReadFull(bytes.data(), bytes.size());
  if (read != size) {
    LogMessage(LOG_ERROR, nullptr, "did not read the whole '%s': bytes read: %d; size of file: %d", path.c_str(),
               static_cast<int>(read), static_cast<int>(size));
    return false;
  }
  return DecodeText(bytes.data(), bytes.size(), text);
}

bool CPTDatabase::SelectPrinterDef(const CSearchData* search) {
  // Cleared first, so a failed or skipped selection leaves no definition from a previous printer
  // in place.
  Clear();
  if (search == nullptr) {
    LogMessage(LOG_INFO, nullptr, "Warning, No printerdef selected because searchdata is empty");
    return true;
  }
  // Without a driver name the call counts as successful but selects nothing, unlike a driver that
  // matches no definition, which returns false.
  if (search->m_driverName.empty()) {
    return true;
  }
  const std::string_view text = m_text;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = FindNoCase(text, kDefTag, pos);
    if (start == std::string::npos) {
      LogMessage(LOG_INFO, nullptr, "no printerdef matched");
      return false;
    }
    const std::size_t afterName = start + kDefTag.size();
    // The tag name must end here, so an element such as <qv:printerdefs is passed over.
    if (afterName < text.size() && std::strchr(" \t\r\n/>", text[afterName]) == nullptr) {
      pos = afterName;  // another element whose name only starts the same way
      continue;
    }
    const std::size_t tagEnd = FindTagEnd(text, afterName);
    if (tagEnd == std::string::npos) {
      LogMessage(LOG_ERROR, nullptr, "Error in XML, did not find the end of a printerdef start tag");
      return false;
    }
    // A tag that does not name the driver moves the scan past this tag, so the next definition is
    // tried.
    if (!StartTagNamesDriver(text.substr(start, tagEnd + 1 - start), search->m_driverName)) {
      pos = tagEnd + 1;
      continue;
    }
    // The element runs to the first closing tag after its start tag, and only that slice is
    // parsed.
    const std::size_t close = FindNoCase(text, kDefClose, tagEnd + 1);
    if (close == std::string::npos) {
      LogMessage(LOG_ERROR, nullptr, "Error in XML, did not find closing tag of printerdef-tag");
      return false;
    }
    XParseSettings settings;
    m_selected->Load(text.substr(start, close + kDefClose.size() - start), &settings);
    if (settings.errorOccurred) {
      LogMessage(LOG_ERROR, nullptr, "XML parsing error for printerdef XML. error text: \"%s\"",
                 settings.errorText.c_str());
      LogMessage(LOG_INFO, nullptr, "no printerdef matched");
      // A definition that does not parse is not used, and the search does not go on to later
      // definitions.
      Clear();
      return false;
    }
    return true;
  }
}

std::string CPTDatabase::GetMapper(const std::string& mapperTemplate) const {
  std::string mapper = mapperTemplate;
  if (!m_selected->name.empty()) {
    ApplyMapperDB(*m_selected, mapper);
  }
  return mapper;
}

void CPTDatabase::ApplyMapperDB(const XNode& element, std::string& mapper) {
  for (const XNode* child : element.GetChildren()) {
    // Replacers may sit directly in the definition or inside its qv:cap elements, and both are
    // applied.
    if (child->name == "qv:cap") {
      ApplyMapperDB(*child, mapper);
      continue;
    }
    if (child->name != "qv:replacer") {
      continue;
    }
    const std::string* name = child->GetAttrValue("name");
    const std::size_t colon = name != nullptr ? name->find(':') : std::string::npos;
    // The replacer name has the form Kind:Standard, e.g. Feature:JobHolePunch; a missing colon or
    // an empty kind skips only this replacer.
    if (colon == std::string::npos || colon == 0) {
      LogMessage(LOG_ERROR, nullptr, "syntax error in MapperDB, could not find ':' in replacer: %s",
                 name != nullptr ? name->c_str() : "");
      continue;
    }
    const std::string kind = name->substr(0, colon);
    const std::string standard = name->substr(colon + 1);
    const std::string newName = XEntityTable::Default().EncodeString(TrimBlanks(child->value));
    // Example: Feature:JobHolePunch with the text ns:MyPunch turns <psf:Feature
    // name="psk:JobHolePunch" into <psf:Feature name="ns:MyPunch". The standard name is always
    // searched for with the psk: prefix.
    const std::string old = "<psf:" + kind + " name=\"psk:" + standard + "\"";
    const std::string replacement = "<psf:" + kind + " name=\"" + newName + "\"";
    LogMessage(LOG_INFO, nullptr, "replacing in mapper: %s -> %s", old.c_str(), replacement.c_str());
    int count = ReplaceInMapper(mapper, old, replacement);
    // The capabilities template declares parameters as ParameterDef while the ticket template
    // initialises them as ParameterInit, so both forms are renamed.
    if (kind == "ParameterDef") {
      count += ReplaceInMapper(mapper, "<psf:ParameterInit name=\"psk:" + standard + "\"",
                               "<psf:ParameterInit name=\"" + newName + "\"");
    }
    if (count == 0) {
      LogMessage(LOG_INFO, nullptr, "Warning! Replacement from MapperDB not found in original mapper: %s",
                 old.c_str());
    }
  }
}

int CPTDatabase::ReplaceInMapper(std::string& mapper, const std::string& old, const std::string& replacement) {
  int count = 0;
  std::size_t pos = 0;
  // Matching ignores case, and the search resumes after the inserted text, so a replacement that
  // contains the old text is not replaced again.
  while ((pos = FindNoCase(mapper, old, pos)) != std::string::npos) {
    mapper.replace(pos, old.size(), replacement);
    pos += replacement.size();
    ++count;
  }
  return count;
}

std::string CPTDatabase::GetCapabilityReplacements(const std::string& target, const std::string& value,
                                                   bool direction) const {
  if (m_selected->name.empty()) {
    return value;
  }
  const CapFamily* family = nullptr;
  for (const CapFamily& f : kFamilies) {
    // Only the direction, bind, staple and punch targets are translated; any other target, such as
    // a numeric one, keeps its value.
    if (target == f.capabilityTarget || target == f.defaultTarget) {
      family = &f;
    }
  }
  if (family == nullptr) {
    return value;
  }
  for (const XNode* cap : m_selected->FindChildren("qv:cap")) {
    const std::string* capName = cap->GetAttrValue("name");
    const std::string name = capName != nullptr ? *capName : std::string();
    // Security is accepted as a qv:cap name but never has a family, so it is passed over here;
    // other unknown names are logged.
    const bool known = name == "Security" || std::any_of(std::begin(kFamilies), std::end(kFamilies),
                                                         [&](const CapFamily& f) { return name == f.cap; });
    if (!known) {
      LogMessage(LOG_ERROR, nullptr, "unexpected capability name in <qv:printerdef> of DB: %s", name.c_str());
      continue;
    }
    if (name != family->cap) {
      continue;
    }
    // The enumreplacer must name the family's feature, e.g. Options:JobHolePunch for Punch.
    const std::string expected = std::string("Options:") + family->feature;
    for (const XNode* replacer : cap->FindChildren("qv:enumreplacer")) {
      const std::string* replacerName = replacer->GetAttrValue("name");
      if (replacerName == nullptr || *replacerName != expected) {
        LogMessage(LOG_INFO, nullptr,
                   "Warning. We found a <qv:enumreplacer name='%s'> that does not match the desired '%s'",
                   replacerName != nullptr ? replacerName->c_str() : "", expected.c_str());
        continue;
      }
      for (const XNode* option : replacer->FindChildren("qv:enumvalue")) {
        const std::string* standard = option->GetAttrValue("name");
        if (standard == nullptr) {
          continue;
        }
        const std::string own = TrimBlanks(option->value);
        // With direction true, a printer's own option name is mapped back to the standard one;
        // with false, the mapping runs the other way. E.g. with <qv:enumvalue
        // name="psk:StapleTopLeft">ns:TL</qv:enumvalue>, true turns ns:TL into psk:StapleTopLeft.
        // The own name is trimmed, and both comparisons keep case.
        if (direction ? own == value : *standard == value) {
          const std::string& result = direction ? *standard : own;
          LogMessage(LOG_INFO, nullptr, "Got option-replacement: %s -> %s", value.c_str(), result.c_str());
          return result;
        }
      }
    }
    // Only the first qv:cap of the family is searched; a value it does not list comes back
    // unchanged.
    return value;
  }
  return value;
}
