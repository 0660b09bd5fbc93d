// Builds printer-properties entries from readable section strings, for byte-exact comparisons.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/text/TextConv.h"
#include "printers/properties/AdvMemFile.h"

using Section = std::vector<std::string>;

// Little-endian: 0x01020304 becomes the bytes 04 03 02 01.
inline std::string Le32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

// The entry is a length prefix, then the values 6 and duplex, then each section's strings in
// UTF-16LE. The prefix counts the body only, not its own four bytes. A section ends with two zero
// bytes, and an empty one is written as four. For example, one empty section gives an 8 + 4 =
// 12-byte body and a 16-byte entry.
inline std::string MakeEntry(std::uint32_t duplex, const std::vector<Section>& sections) {
  std::string body = Le32(6) + Le32(duplex);
  for (const Section& section : sections) {
    for (const std::string& s : section) {
      body += platform::Utf8ToUtf16LeBytes(s, true);
    }
    body += section.empty() ? std::string(4, '\0') : std::string(2, '\0');
  }
  return Le32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string Bytes(const CAdvMemFile& file) {
  return std::string(reinterpret_cast<const char*>(file.GetData()), file.GetLength());
}

inline void Fill(CAdvMemFile& file, const std::string& bytes) {
  file.Close();
  file.Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

// The sections of an entry as UTF-8 strings, for readable failure messages.
inline std::vector<Section> Sections(const std::string& entry) {
  std::vector<Section> out;
  // The first 12 bytes are the length, the 6 and the duplex value, so shorter input has no
  // sections.
  if (entry.size() < 12) return out;
  const std::string text = platform::Utf16LeBytesToUtf8(entry.data() + 12, entry.size() - 12, false);
  Section current;
  std::string item;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') {
      item += text[i];
    } else if (!item.empty()) {
      current.push_back(item);
      item.clear();
    } else {
      out.push_back(current);
      current.clear();
      // An empty section is four zero bytes, which decode to two NULs in a row. The second NUL is
      // skipped here so it does not add another empty section.
      if (i + 1 < text.size() && text[i + 1] == '\0' && out.back().empty()) ++i;
    }
  }
  return out;
}
