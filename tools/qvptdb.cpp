// qvptdb: packs a printer-definition database for the print-ticket library.
//
//   qvptdb DEFINITIONS.xml LIBRARY [--flags F] [--version V] [--file-version A.B.C.D]
//
// writes LIBRARY.XML_DATA (u32 flags, then the payload: compressed with flag 0x1, enciphered with
// 0x2 or 0x4), LIBRARY.XML_VERSION (the u32 database version V) and, with --file-version,
// LIBRARY.version (the library's version). Numbers may be given in decimal or 0x hexadecimal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "printers/tickets/DbResource.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qvptdb DEFINITIONS.xml LIBRARY [--flags F] [--version V] [--file-version A.B.C.D]\n");
  return 1;
}

bool ParseNumber(const char* text, std::uint32_t& value) {
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || number > 0xFFFFFFFFull) {
    return false;
  }
  value = static_cast<std::uint32_t>(number);
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) {
    std::fprintf(stderr, "qvptdb: cannot write '%s'\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return Usage();
  }
  const std::string input = argv[1];
  const std::string library = argv[2];
  std::uint32_t flags = kDbFlagCompressed | kDbFlagEnciphered;
  std::uint32_t version = 0x10000;
  std::string fileVersion;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return Usage();
    }
    const char* value = argv[++i];
    if (option == "--flags" && ParseNumber(value, flags)) {
    } else if (option == "--version" && ParseNumber(value, version)) {
    } else if (option == "--file-version") {
      fileVersion = value;
    } else {
      std::fprintf(stderr, "qvptdb: bad option %s %s\n", option.c_str(), value);
      return Usage();
    }
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qvptdb: cannot read '%s'\n", input.c_str());
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > kMaxDatabaseBytes) {
    std::fprintf(stderr, "qvptdb: '%s' is larger than %u bytes\n", input.c_str(),
                 static_cast<unsigned>(kMaxDatabaseBytes));
    return 2;
  }
  const std::vector<unsigned char> payload = EncodeDbResource(flags, text.str());
  if (payload.empty() && !text.str().empty()) {
    std::fprintf(stderr, "qvptdb: packing '%s' failed\n", input.c_str());
    return 2;
  }
  if (!WriteFile(library + ".XML_DATA", Le32Bytes(flags) + std::string(payload.begin(), payload.end())) ||
      !WriteFile(library + ".XML_VERSION", Le32Bytes(version)) ||
      (!fileVersion.empty() && !WriteFile(library + ".version", fileVersion + "\n"))) {
    return 3;
  }
  return 0;
}
