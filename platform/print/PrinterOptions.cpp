/*
 * Reads lpoptions files, the server root's first and then the user's. ReadPrinterOptions parses
 * lines itself into a map where a later line or file replaces an earlier one of the same name.
 * DestinationOptionTexts goes through the libcups config reader and keeps each file's first line
 * for one printer. MayHaveUserDefaultPrinter only looks for a Default line.
 */
#include "platform/print/PrinterOptions.h"

#include <cups/cups.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

// Uses HOME when it is set and non-empty, else the home folder from the password entry. The result
// is empty when neither gives one, and callers then skip the user's file.
std::string UserCupsFolder() {
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && *home != '\0' ? home : "";
  if (base.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) base = pw->pw_dir;
  }
  return base.empty() ? std::string() : base + "/.cups";
}

// CUPS_SERVERROOT replaces /etc/cups only when it is non-empty.
std::string ServerRoot() {
  const char* root = std::getenv("CUPS_SERVERROOT");
  return root != nullptr && *root != '\0' ? root : "/etc/cups";
}

// "Dest name opts" and "Default name opts" lines; other lines are left alone.
void ReadFile(const std::string& path, std::map<std::string, std::string>& options) {
  std::ifstream in(path);
  std::string line;
  // A missing or unreadable file ends the loop at once and leaves the map unchanged.
  while (std::getline(in, line)) {
    std::size_t at = 0;
    const auto word = [&]() {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      const std::size_t start = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
      return line.substr(start, at - start);
    };
    const std::string keyword = word();
    // Only these four spellings count; "DEST" is skipped like any other line.
    if (keyword != "Dest" && keyword != "Default" && keyword != "dest" && keyword != "default") continue;
    const std::string name = word();
    if (name.empty()) continue;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string text = line.substr(at);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Later lines overwrite earlier ones; "Dest office/draft x=1" is kept under "office/draft".
    options[name] = text;
  }
}

// Whether the file has a "Default" line (the word in any case).
bool HasDefaultLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(" \t");
    // A line with fewer than seven characters after its indent cannot hold the word.
    if (at == std::string::npos || line.size() - at < 7) continue;
    std::string word = line.substr(at, 7);
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The word must end the line or be followed by a blank, so "Defaults" does not count.
    if (word == "default" && (line.size() == at + 7 || line[at + 7] == ' ' || line[at + 7] == '\t')) return true;
  }
  return false;
}

}  // namespace

bool MayHaveUserDefaultPrinter() {
  // Either variable, set and non-empty, is enough, before any file is read.
  for (const char* variable : {"LPDEST", "PRINTER"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return true;
  }
  if (HasDefaultLine(ServerRoot() + "/lpoptions")) return true;
  const std::string user = UserCupsFolder();
  return !user.empty() && HasDefaultLine(user + "/lpoptions");
}

std::vector<std::string> PrinterOptionFolders() {
  std::vector<std::string> folders{ServerRoot()};
  if (std::string user = UserCupsFolder(); !user.empty()) folders.push_back(user);
  return folders;
}

std::vector<std::string> DestinationOptionTexts(const std::string& printer) {
  std::vector<std::string> texts;
  std::vector<std::string> files{ServerRoot() + "/lpoptions"};
  // The client library looks in $HOME only.
  if (const char* home = std::getenv("HOME"); home != nullptr) files.push_back(std::string(home) + "/.cups/lpoptions");
  for (const std::string& file : files) {
    cups_file_t* in = cupsFileOpen(file.c_str(), "r");
    if (in == nullptr) continue;
    char line[8192];
    char* value = nullptr;
    int number = 0;
    while (cupsFileGetConf(in, line, sizeof line, &value, &number) != nullptr) {
      // cupsFileGetConf leaves the keyword in line and the rest in value; a keyword without a
      // value is skipped.
      if ((strcasecmp(line, "dest") != 0 && strcasecmp(line, "default") != 0) || value == nullptr) continue;
      const std::string text = value;
      const std::size_t end = text.find_first_of(" \t\n\r\f\v/");
      const std::string name = text.substr(0, end);
      // The name matches in any case, and instance lines are skipped: "Dest Office/draft x=1" is
      // passed over, while "default office media=A4" gives "media=A4".
      if (strcasecmp(name.c_str(), printer.c_str()) != 0 || (end != std::string::npos && text[end] == '/')) continue;
      texts.push_back(end == std::string::npos ? std::string() : text.substr(end + 1));
      // Only the first matching line of each file is used, so each file adds at most one text.
      break;
    }
    cupsFileClose(in);
  }
  return texts;
}

std::map<std::string, std::string> ReadPrinterOptions() {
  std::map<std::string, std::string> options;
  // The server root's file is read first, so the user's lines replace its entries of the same
  // name.
  ReadFile(ServerRoot() + "/lpoptions", options);
  if (std::string user = UserCupsFolder(); !user.empty()) ReadFile(user + "/lpoptions", options);
  return options;
}

}  // namespace platform
