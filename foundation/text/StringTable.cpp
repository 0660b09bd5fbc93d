/*
 * Holds the client's numbered texts in two tables. One is compiled in and built once on first use.
 * The other is at most one loaded language module, kept in a process-wide slot behind a mutex.
 * LoadFile parses a tab-separated file into a temporary map and changes the table only after the
 * whole file has been read and a version line was seen. LoadResString looks in the language module
 * first, under the lock, then falls back to the built-in table, so a module may carry only some
 * ids. SetLanguageStrings may swap the module at any time.
 */
#include "foundation/text/StringTable.h"

#include <fstream>
#include <mutex>

#include "foundation/modules/ModuleVersion.h"
#include "foundation/text/DialogTexts.h"

namespace {

// Ids with their English texts. BuiltIn merges the dialog texts after these, so a dialog text with
// the same id replaces the entry here.
const std::pair<UINT, const char*> kBuiltInTexts[] = {
    {3, "Configuration"},
    {4, "About..."},
    {5, "Could not write configuration."},
    {6, "Error"},
    {9, "The network address is invalid."},
    {10, "Quorvane Client"},
    {11, "Printer"},
    {12, "ID"},
    {13, "The specified TCP port is already occupied by an application. Port number: %lu"},
    {14, "Socket initialization  failed"},
    {19, "Operation is not allowed."},
    {34, "Cannot open temp file"},
    {41, "Class"},
    {42, "Quorvane Client Manager"},
    {48, "Error opening registry."},
    {50, "Service"},
    {51, "Blank spaces and commas are not allowed."},
    {52, "Unknown type"},
    {53, "Max. 7 characters permitted."},
    {54, "virtual channel DLL unknown"},
    {55, "ICA"},
    {56, "RDP"},
    {57, "QVView95.dll "},
    {58, "QVView.dll "},
    {66, "VMware\u00ae"},
    {67, "TCP/IP"},
    {1052, " "},
    {1066, "Could not read remote configuration. Should the client continue to run?"},
    {1067, "Could not save configuration."},
    {32771, "&About"},
    {32772, "Confi&gure"},
    {32773, "&Close"},
    {32776, "&Reload Printers"},
    {57671, "Connected: "},
    {57672, "Not connected"},
    {57682, "The server rejected the connection."},
    {57685, "Quorvane Client"},
    {57686, "Quorvane Client JAVA"},
    {57687, "Quorvane Client CE"},
    {57688, "Could not refresh printer list."},
    {57689, "Unknown response from server."},
    {57694, "QVViewXPS.dll "},
    {61712, "Enter an integer."},
    {61714, "Enter an integer between %1 and %2."},
    {61719, "Enter a positive integer."},
};

// Guards g_language: LoadResString reads through it while SetLanguageStrings may replace it from
// another thread.
std::mutex g_languageLock;
std::unique_ptr<CStringTable> g_language;

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool CStringTable::LoadFile(const std::string& path) {
  // Binary mode leaves the carriage return of CRLF lines in place, and the loop strips it itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::string version;
  std::map<UINT, std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, tab);
    std::string text = line.substr(tab + 1);
    // A malformed version value rejects the whole file; a later valid version line replaces an
    // earlier one.
    if (key == "version") {
      unsigned parts[4];
      if (!ParseVersionString(text, parts)) {
        return false;
      }
      version = text;
      continue;
    }
    // Keys of at most nine digits always fit in 32 bits, so stoul cannot throw and the cast cannot
    // wrap; any other key is ignored. A repeated number keeps its last text.
    if (key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    texts[static_cast<UINT>(std::stoul(key))] = Unescape(text);
  }
  // Without a version line the table keeps its earlier contents unchanged.
  if (version.empty()) {
    return false;
  }
  m_version = std::move(version);
  m_texts = std::move(texts);
  m_path = path;
  return true;
}

const std::string* CStringTable::Find(UINT id) const {
  auto it = m_texts.find(id);
  return it == m_texts.end() ? nullptr : &it->second;
}

const CStringTable& CStringTable::BuiltIn() {
  // A function-local static, so it is built once even when the first calls come from several
  // threads.
  static const CStringTable table = [] {
    CStringTable t;
    t.m_version = QV_VERSION_STRING;
    for (const auto& [id, text] : kBuiltInTexts) {
      t.m_texts[id] = text;
    }
    for (const auto& [id, text] : BuiltInDialogTexts()) {
      t.m_texts[id] = text;
    }
    return t;
  }();
  return table;
}

void SetLanguageStrings(std::unique_ptr<CStringTable> table) {
  std::lock_guard<std::mutex> lock(g_languageLock);
  g_language = std::move(table);
}

std::string LoadResString(UINT id) {
  {
    std::lock_guard<std::mutex> lock(g_languageLock);
    if (g_language != nullptr) {
      // The text is copied while the lock is held, because SetLanguageStrings could otherwise
      // destroy the table under the reader.
      if (const std::string* text = g_language->Find(id)) {
        return *text;
      }
    }
  }
  // The built-in table never changes after it is built, so it is read without the lock.
  const std::string* text = CStringTable::BuiltIn().Find(id);
  return text != nullptr ? *text : std::string();
}

std::string SubstitutePlaceholder(std::string text, std::string_view placeholder, std::string_view value) {
  // Only the first occurrence is replaced: "Port %lu of %lu" with "%lu" and "80" gives "Port 80 of
  // %lu". An empty placeholder leaves the text unchanged.
  const std::size_t at = placeholder.empty() ? std::string::npos : text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}
