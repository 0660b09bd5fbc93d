/*
 * Builds, serializes and describes the ClientInfo record: the client's version and specifier bits,
 * plus the renderer's and the print-ticket library's versions and their display labels.
 * Process-wide atomics hold what Refresh reads (the build specifier, the renderer module and the
 * print-ticket version reader), and these are set beforehand by the build and the application.
 * ToXml and FromXml map the members to child elements; FromXmlText clears the record before
 * parsing, and Serialize goes through both for an archive. The description methods turn the stored
 * values into display text from the string table.
 */
#include "foundation/modules/QVModVer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "foundation/modules/ClientBuild.h"
#include "foundation/log/DebugLog.h"
#include "foundation/log/LogText.h"
#include "foundation/text/StringTable.h"
#include "foundation/text/XNode.h"
#include "foundation/archive/Archive.h"
#include "platform/system/Library.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kLogModule = "QVModVer";
constexpr UINT IDS_VIEWER95 = 57;
constexpr UINT IDS_VIEWER = 58;
constexpr UINT IDS_XPS_VIEWER = 57694;

// Equals the Service build's value (TCPIP | SERVICE = 3), matching ClientBuild's default before
// SetClientBuild runs.
std::atomic<int> g_buildSpecifier{CLIENTSPEC_TCPIP | CLIENTSPEC_SERVICE};
std::atomic<HMODULE> g_renderer{nullptr};
std::atomic<CQVModVer::PrintTicketVersionReader> g_printTicketVersionReader{nullptr};

// The text of a child element, or nullptr when it is absent or empty.
const std::string* ChildText(const XNode* node, const char* name) {
  const XNode* child = node->FindChild(name);
  return child != nullptr && !child->value.empty() ? &child->value : nullptr;
}

}  // namespace

void CQVModVer::SetBuildSpecifier(int specifier) { g_buildSpecifier = specifier; }
void CQVModVer::SetRendererModule(HMODULE renderer) { g_renderer = renderer; }
void CQVModVer::SetPrintTicketVersionReader(PrintTicketVersionReader reader) { g_printTicketVersionReader = reader; }
void CQVModVer::ForgetRendererModule(HMODULE renderer) {
  // Clears the stored module only when it still holds this one, so a renderer registered in the
  // meantime is kept; a null argument changes nothing.
  if (renderer != nullptr) g_renderer.compare_exchange_strong(renderer, nullptr);
}

void CQVModVer::Clear() {
  m_strClientVersion.clear();
  m_strViewerVersion.clear();
  m_strXpsViewerVersion.clear();
  m_strPrintTicketVersion.clear();
  m_nClientSpecifier = 0;
}

void CQVModVer::SetClientSpecifier() { m_nClientSpecifier = g_buildSpecifier; }

void CQVModVer::SetDllClientSpecifier() {
  m_nClientSpecifier = CLIENTSPEC_VCHANNEL;
  // The library inside a host also tells which channel plug-in loaded it.
  DetectHostModules();
}

void CQVModVer::DetectHostModules() { DetectHostModules(platform::LoadedModulePaths()); }

void CQVModVer::DetectHostModules(const std::vector<std::string>& modules) {
  static const struct {
    const char* name;
    int bit;
  } kPlugins[] = {{"libQVClnICA.so", CLIENTSPEC_ICA}, {"libQVClnRDP.so", CLIENTSPEC_RDP}, {"libQVClnVM.so", CLIENTSPEC_VMWARE}};
  for (const std::string& path : modules) {
    // Only the file name after the last slash is compared, so the plug-in's directory does not
    // matter; each path sets at most one bit.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const auto& plugin : kPlugins) {
      if (platform::EqualsNoCaseAscii(name, plugin.name)) {
        m_nClientSpecifier |= plugin.bit;
        break;
      }
    }
  }
}

void CQVModVer::Refresh() {
  Clear();
  m_strClientVersion = GetModuleVersionString(GetProgramModule(), nullptr);
  // The in-process library uses 4 plus the host plug-in bits; the other builds take the value that
  // SetClientBuild stored.
  if (GetClientBuild() == ClientBuild::InProcess) {
    SetDllClientSpecifier();
  } else {
    SetClientSpecifier();
  }
  m_strViewerLabel = LoadResString(IDS_VIEWER);
  m_strXpsViewerLabel = LoadResString(IDS_XPS_VIEWER);
  m_nClientKind = CLIENTKIND_WINDOWS;
  // Read once into a local, so the null check and the call see the same module even if another
  // thread forgets it in between.
  HMODULE renderer = g_renderer;
  m_strViewerVersion = renderer != nullptr ? GetModuleVersionString(renderer, nullptr) : "";
  m_strXpsViewerVersion.clear();
  // The print-ticket library's version as "%u.%u.%u.%u" of the four 16-bit parts of its halves.
  DWORD ms = 0;
  DWORD ls = 0;
  const PrintTicketVersionReader reader = g_printTicketVersionReader;
  // Without a reader, or when it fails, the version stays empty as Clear left it, and ToXml then
  // leaves the element out.
  if (reader != nullptr && reader(ms, ls)) {
    char text[64];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(ms >> 16), static_cast<unsigned>(ms & 0xFFFF),
                  static_cast<unsigned>(ls >> 16), static_cast<unsigned>(ls & 0xFFFF));
    m_strPrintTicketVersion = text;
  }
}

void CQVModVer::ToXml(std::string& out) const {
  XNode root;
  root.name = "ClientInfo";
  // VerClient32 and ClientSpecifier are always written, even when empty or 0; the other versions
  // only when they are present.
  root.AppendChildElement("VerClient32", m_strClientVersion);
  if (!m_strViewerVersion.empty()) {
    root.AppendChildElement("VerQVView", m_strViewerVersion);
  }
  root.AppendChildElement("ClientSpecifier", std::to_string(m_nClientSpecifier));
  if (!m_strXpsViewerVersion.empty()) {
    root.AppendChildElement("VerQVViewXPS", m_strXpsViewerVersion);
  }
  if (!m_strPrintTicketVersion.empty()) {
    root.AppendChildElement("VerPrintTicketDLL", m_strPrintTicketVersion);
  }
  XWriteSettings settings;
  out = root.GetXML(&settings);
}

BOOL CQVModVer::FromXml(const XNode* node) {
  if (node == nullptr || !platform::EqualsNoCaseAscii(node->name, "ClientInfo")) {
    LogMessage(LOG_ERROR, kLogModule, "wrong node supplied");
    return FALSE;
  }
  // FromXml does not clear first: members whose elements are absent keep their values, except the
  // specifier, which falls to 0.
  if (const std::string* text = ChildText(node, "VerClient32")) {
    m_strClientVersion = *text;
    m_nClientKind = CLIENTKIND_WINDOWS;
    LogMessage(LOG_INFO, kLogModule, "info says Win32 version: %s", EscapeForLog(*text).c_str());
  }
  if (const std::string* text = ChildText(node, "ClientSpecifier")) {
    // strtol reads leading digits only, so "3x" gives 3 and text without digits gives 0.
    m_nClientSpecifier = static_cast<int>(std::strtol(text->c_str(), nullptr, 10));
    LogMessage(LOG_INFO, kLogModule, "info says client specifier: %s (= %d)",
               EscapeForLog(*text).c_str(), m_nClientSpecifier);
  } else {
    m_nClientSpecifier = 0;
  }
  // Read after VerClient32, so a record that carries both ends up with the Java version and kind.
  if (const std::string* text = ChildText(node, "VerClientJAVA")) {
    m_strClientVersion = *text;
    m_nClientKind = CLIENTKIND_JAVA;
    LogMessage(LOG_INFO, kLogModule, "info says JAVA version: %s", EscapeForLog(*text).c_str());
  }
  if (const std::string* text = ChildText(node, "VerQVView")) {
    m_strViewerVersion = *text;
    m_strViewerLabel = LoadResString(IDS_VIEWER);
  } else if (const std::string* old = ChildText(node, "VerQVView95")) {
    m_strViewerVersion = *old;
    m_strViewerLabel = LoadResString(IDS_VIEWER95);
  }
  if (const std::string* text = ChildText(node, "VerQVViewXPS")) {
    m_strXpsViewerVersion = *text;
    m_strXpsViewerLabel = LoadResString(IDS_XPS_VIEWER);
  }
  if (const std::string* text = ChildText(node, "VerPrintTicketDLL")) {
    m_strPrintTicketVersion = *text;
  }
  return TRUE;
}

BOOL CQVModVer::FromXmlText(const std::string& text) {
  Clear();
  if (text.empty()) {
    return FALSE;
  }
  XParseSettings settings;
  XNode root;
  root.Load(text, &settings);
  // A parse error returns FALSE and leaves the record as Clear left it.
  if (settings.errorOccurred) {
    LogMessage(LOG_ERROR, kLogModule, "wrong node supplied");
    return FALSE;
  }
  return FromXml(&root);
}

std::string CQVModVer::GetViewerDescription() const {
  std::string out;
  if (!m_strViewerVersion.empty()) {
    // The viewer and XPS parts are joined with ", " only when both are present; either one alone
    // appears without a separator.
    out = m_strViewerLabel + m_strViewerVersion;
  }
  if (!m_strXpsViewerVersion.empty()) {
    if (!out.empty()) {
      out += ", ";
    }
    out += m_strXpsViewerLabel + m_strXpsViewerVersion;
  }
  return out;
}

std::string CQVModVer::GetPrintTicketDescription() const {
  if (m_strPrintTicketVersion.empty()) {
    return {};
  }
  return std::string(PRINT_TICKET_DISPLAY_NAME) + " " + m_strPrintTicketVersion;
}

std::string CQVModVer::GetClientKindName() const {
  switch (m_nClientKind) {
    case CLIENTKIND_JAVA:
      return LoadResString(57686);
    case CLIENTKIND_CE:
      return LoadResString(57687);
    case CLIENTKIND_WINDOWS:
      return LoadResString(57685);
    default:
      return {};
  }
}

std::string CQVModVer::GetDescription() const {
  std::string name = GetClientKindName();
  // An unknown kind, as after Clear, gives an empty description with no features.
  if (name.empty()) {
    return {};
  }
  std::string out = name + LoadResString(1052) + m_strClientVersion;
  std::string features;
  auto add = [&features](UINT id) {
    if (!features.empty()) {
      features += ", ";
    }
    features += LoadResString(id);
  };
  const int spec = m_nClientSpecifier;
  // A specifier of 0, as read from a record without ClientSpecifier, gets its own feature text.
  if (spec == 0) {
    add(52);
  }
  if (spec & CLIENTSPEC_SERVICE) {
    add(50);
  }
  if (spec & CLIENTSPEC_TCPIP) {
    add(67);
  }
  if (spec & CLIENTSPEC_ICA) {
    add(55);
  }
  if (spec & CLIENTSPEC_RDP) {
    add(56);
  }
  if (spec & CLIENTSPEC_VMWARE) {
    add(66);
  }
  // 0x3C covers the channel bit and the three plug-in bits, so this matches only a channel
  // specifier with no plug-in: 4 passes, while 4|8 = 12 does not.
  if ((spec & 0x3C) == CLIENTSPEC_VCHANNEL) {
    add(54);
  }
  if (!features.empty()) {
    out += " " + features;
  }
  return out;
}

bool CQVModVer::Serialize(CArchive& archive) {
  std::string text;
  if (archive.IsStoring()) {
    ToXml(text);
    archive.WriteString(text);
    return true;
  }
  if (!archive.ReadString(text, CArchive::kMaxLongStringChars)) {
    return false;
  }
  // A text that fails to parse still returns true; only a failed read gives false.
  FromXmlText(text);
  return true;
}
