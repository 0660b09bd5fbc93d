/*
 * Fills a CParamSet from a printer's capabilities document and its user print ticket. Each
 * document is walked alongside a template from the printer database. MapPrinter resets the
 * available-capabilities value, selects the printer's definition, maps the capabilities and then
 * the ticket, and finally drops a gutter whose range is unusable. MapNode recurses over the
 * document's children; each template child that Matches one supplies a target name, and the value
 * comes from the element's text or from the attribute named by the template's attrname. The value
 * passes through the database's replacements before SetTarget stores it.
 */
#include "printers/tickets/CapabilityMapper.h"

#include <new>
#include <stdexcept>

#include "foundation/config/StdException.h"
#include "foundation/log/DebugLog.h"
#include "printers/tickets/DecodeText.h"
#include "printers/tickets/PrintTicketQueries.h"
#include "printers/tickets/SearchData.h"

using namespace Quorvane::QVAutolink::Protocol;

namespace {

constexpr BYTE kAvailableId = 2;
// The three gutter parameters that CheckGutter removes together when the range is unusable.
constexpr BYTE kGutterMinId = 12;
constexpr BYTE kGutterMaxId = 14;
constexpr BYTE kGutterDefaultId = 16;
// Values mapped to this target are logged as HIDDEN instead of as their text.
constexpr const char* kSecureTarget = "TSecurePrint";

// The start tag of the element as the writer puts it, without leading white space.
std::string StartTag(const XNode& node) {
  // Used only for trace logging. Example: "  <a b='1'>x</a>" gives "<a b='1'>"; text without '>'
  // is kept whole.
  XWriteSettings settings;
  const std::string xml = node.GetXML(&settings);
  const std::size_t gt = xml.find('>');
  const std::string tag = gt == std::string::npos ? xml : xml.substr(0, gt + 1);
  const std::size_t first = tag.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : tag.substr(first);
}

// The part after the first ":" (the whole text without one).
std::string_view WithoutPrefix(std::string_view text) {
  // Lets differing namespace prefixes still match: "a:Foo" and "b:Foo" both compare as "Foo".
  const std::size_t colon = text.find(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

// Names must be equal exactly, prefix included. Every template attribute except attrname must be
// present on the document element with an equal value after the prefix; extra document attributes
// are ignored.
bool Matches(const XNode& documentChild, const XNode& templateChild) {
  if (documentChild.name != templateChild.name) {
    return false;
  }
  for (std::size_t i = 0; i < templateChild.GetAttrCount(); ++i) {
    const XAttr* attr = templateChild.GetAttr(i);
    if (attr->name == "attrname") {
      continue;
    }
    const std::string* value = documentChild.GetAttrValue(attr->name);
    if (value == nullptr || WithoutPrefix(*value) != WithoutPrefix(attr->value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

CCapabilityMapper::CCapabilityMapper(CPTWrapper& wrapper, CPrintTicketDll dll)
    : m_wrapper(wrapper), m_dll(std::move(dll)) {}

// Returns false only for a null set or an empty printer name, the latter after the available value
// has already been set to 0. Mapping and parsing failures are logged and still return true.
bool CCapabilityMapper::MapPrinter(const std::string& printer, CParamSet* params, const std::string& customDatabase) {
  if (params == nullptr) {
    return false;
  }
  params->SetInt32(kAvailableId, 0, 0);
  if (printer.empty()) {
    return false;
  }
  SelectPrinterDef(printer, customDatabase);
  try {
    ConvertStdExceptions([&] {
      const std::string capabilitiesMapper = m_database.GetCapabilitiesMapper();
      std::string capabilities;
      if (GetPrintCapabilities(m_wrapper, printer, capabilities) && !capabilities.empty() &&
          !Map(capabilities, capabilitiesMapper, params)) {
        LogMessage(LOG_ERROR, nullptr, "XML parsing error for print capabilities of '%s'", printer.c_str());
      }
      std::string ticket;
      if (GetUserPrintTicket(m_wrapper, printer, ticket) && !ticket.empty() &&
          !Map(ticket, m_database.GetTicketMapper(), params)) {
        LogMessage(LOG_ERROR, nullptr, "XML parsing error for print ticket of '%s'", printer.c_str());
      }
      // Runs unless an exception ended the walk, even when neither document was available.
      CheckGutter(params);
    });
  } catch (const CStdException& e) {
    LogMessage(LOG_ERROR, nullptr, "Error during generation of advanced caps: '%s'", e.what());
  } catch (const std::bad_alloc&) {
  }
  return true;
}

void CCapabilityMapper::CheckGutter(CParamSet* params) {
  const int available = params->HasInt32(kAvailableId) ? params->GetInt32(kAvailableId, 0) : 0;
  // Nothing is checked unless the gutter capability bit is set.
  if (!(available & kCapGutter)) {
    return;
  }
  const int minimum = params->HasInt32(kGutterMinId) ? params->GetInt32(kGutterMinId, 0) : 0;
  const bool hasMaximum = params->HasInt32(kGutterMaxId);
  const int maximum = hasMaximum ? params->GetInt32(kGutterMaxId, 0) : 0;
  // The comparison is unsigned, so a negative minimum counts as huge. Min 0 and max 50 keep the
  // gutter; min 50 and max 50, min -1, or a missing maximum disable it.
  if (hasMaximum && static_cast<unsigned>(minimum) < static_cast<unsigned>(maximum)) {
    return;
  }
  LogMessage(LOG_ERROR, nullptr,
             "Disabling gutter because of invalid definition in the printer capabilities (min allowed gutter: %d "
             "max allowed gutter: %d",
             minimum, maximum);
  params->Remove(kGutterMinId, PT_INT32, 0);
  params->Remove(kGutterMaxId, PT_INT32, 0);
  params->Remove(kGutterDefaultId, PT_INT32, 0);
  params->SetInt32(kAvailableId, available & ~kCapGutter, 0);
}

void CCapabilityMapper::SelectPrinterDef(const std::string& printer, const std::string& customDatabase) {
  CSearchData search;
  search.GetSearchDataFromPrinter(printer);
  // The database is reloaded from the library on every call, and a custom database is loaded on
  // top of it before the definition is chosen.
  m_database.LoadFromDll(m_dll);
  if (!customDatabase.empty()) {
    m_database.LoadCustomDb(customDatabase, true);
  }
  m_database.SelectPrinterDef(&search);
}

bool CCapabilityMapper::Map(const std::string& document, const std::string& mapperTemplate, CParamSet* params) {
  XNode documentRoot;
  XNode templateRoot;
  XParseSettings documentSettings;
  XParseSettings templateSettings;
  // Both texts are parsed before either error is checked, so the log shows both error texts.
  documentRoot.Load(document, &documentSettings);
  templateRoot.Load(mapperTemplate, &templateSettings);
  if (documentSettings.errorOccurred || templateSettings.errorOccurred) {
    LogMessage(LOG_ERROR, nullptr, "XML parsing error:\nerror text: \"%s\"\nmap-error: \"%s\"",
               documentSettings.errorText.c_str(), templateSettings.errorText.c_str());
    return false;
  }
  MapNode(documentRoot, templateRoot, params, 1);
  return true;
}

bool CCapabilityMapper::MapNode(const XNode& document, const XNode& mapperTemplate, CParamSet* params, int depth) {
  bool result = true;
  // Four spaces of indent per level in the trace log; the first level is 1.
  const std::string indent(static_cast<std::size_t>(4 * depth), ' ');
  const std::vector<XNode*> templateChildren = mapperTemplate.GetChildren();
  // Writing an element out for its start tag costs more than the walk itself: only for the log.
  const bool traced = (GetDebugLogMask() & LOG_INFO) != 0;
  for (const XNode* child : document.GetChildren()) {
    if (traced) {
      LogMessage(LOG_INFO, nullptr, "%stag: '%s'", indent.c_str(), StartTag(*child).c_str());
    }
    // Every matching template child is applied, so one document element can feed several targets.
    // A template child with empty text only steers the recursion.
    for (const XNode* candidate : templateChildren) {
      if (!Matches(*child, *candidate)) {
        continue;
      }
      if (traced) {
        LogMessage(LOG_INFO, nullptr, "%s map-child: '%s'", indent.c_str(), StartTag(*candidate).c_str());
      }
      const std::string target = TrimBlanks(candidate->value);
      if (!target.empty()) {
        std::string value;
        if (const std::string* attrName = candidate->GetAttrValue("attrname")) {
          const std::string* attr = child->GetAttrValue(*attrName);
          // An element that lacks the named attribute maps an empty value.
          value = attr != nullptr ? *attr : std::string();
        } else {
          value = child->value;
        }
        if (target == kSecureTarget) {
          LogMessage(LOG_INFO, nullptr, "%strying to map value: HIDDEN -> '%s'", indent.c_str(), target.c_str());
        } else {
          LogMessage(LOG_INFO, nullptr, "%strying to map value: '%s' -> '%s'", indent.c_str(), value.c_str(),
                     target.c_str());
        }
        SetTarget(target, m_database.GetCapabilityReplacements(target, value), params);
      }
      // Recursion pairs this element's children with the matching template child's children.
      if (!MapNode(*child, *candidate, params, depth + 1)) {
        result = false;
      }
    }
  }
  return result;
}
