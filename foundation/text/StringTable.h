// The client's texts by number. The built-in table is compiled in; a language module (a data file
// beside the program, see LanguageModule.h) can replace texts for the rest of the process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/text/WinTypes.h"

class CStringTable {
 public:
  // Reads a language module: a line "version<TAB>a.b.c.d", then lines "<number><TAB><text>" where
  // the text may hold \n, \t and \\. Empty lines and lines starting with '#' are skipped.
  // False when the file cannot be read or has no valid version line.
  bool LoadFile(const std::string& path);

  const std::string* Find(UINT id) const;
  const std::string& GetVersion() const { return m_version; }
  // The file the texts were read from (empty for the built-in table).
  const std::string& GetPath() const { return m_path; }
  void Set(UINT id, std::string text) { m_texts[id] = std::move(text); }

  static const CStringTable& BuiltIn();

 private:
  std::string m_version;
  std::string m_path;
  std::map<UINT, std::string> m_texts;
};

// Makes `table` the language module of the process (nullptr: the built-in texts alone).
void SetLanguageStrings(std::unique_ptr<CStringTable> table);
// The text of `id` from the language module, else from the built-in table, else empty.
std::string LoadResString(UINT id);
// `text` with its first `placeholder` (such as "%lu") replaced by `value`. Texts are data (a
// language module may carry any characters): they are filled in this way, never used as a format.
std::string SubstitutePlaceholder(std::string text, std::string_view placeholder, std::string_view value);
