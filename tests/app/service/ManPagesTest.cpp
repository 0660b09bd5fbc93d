// The manual pages against the programs of this build and the README: every switch and command a
// program's usage text lists is in its page, every switch of the page's synopsis is in the usage,
// every setting of the README's table of limits is in the service's page, every setting that page
// lists is one the program reads and every setting the running service reads is in it, every exit
// code of the README's table is in the page, and every page a page names is there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace fs = std::filesystem;

namespace {

std::string SourceFile(const std::string& path) {
  return qvtest::ReadWholeFile(std::string(QV_TEST_SOURCE_DIR) + "/../" + path);
}

// The page's text with the formatting escapes gone: "\-" is "-", "\e" a backslash, fonts and
// zero-width marks dropped.
std::string PageText(const std::string& page) {
  const std::string source = SourceFile("doc/man/" + page);
  std::string text;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\\' || i + 1 == source.size()) {
      text += source[i];
    } else if (source[i + 1] == 'f' && i + 2 < source.size()) {
      i += 2;  // a font
    } else if (source[i + 1] == '&' || source[i + 1] == 'c') {
      ++i;
    } else if (source[i + 1] == '-' || source[i + 1] == 'e') {
      text += source[i + 1] == '-' ? '-' : '\\';
      ++i;
    } else {
      text += source[i];
    }
  }
  return text;
}

// The part of the page from ".SH NAME" to the next section.
std::string Section(const std::string& text, const std::string& name) {
  const std::size_t start = text.find(".SH " + name + "\n");
  if (start == std::string::npos) return std::string();
  const std::size_t end = text.find("\n.SH ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The tags of the section's entries: the line after each ".TP".
std::string Tags(const std::string& section) {
  std::string tags;
  for (std::size_t at = section.find(".TP\n"); at != std::string::npos; at = section.find(".TP\n", at + 1)) {
    const std::size_t start = at + 4;
    tags += section.substr(start, section.find('\n', start) - start) + "\n";
  }
  return tags;
}

// The switches in `text`: "/name", "/?", "-h", "--name".
std::set<std::string> Switches(const std::string& text) {
  const qvtest::TextPattern kSwitch("(^|[^A-Za-z0-9_/<>.-])(/[A-Za-z?][A-Za-z0-9]*|--?[A-Za-z][A-Za-z-]*)");
  std::set<std::string> found;
  std::string rest = text;
  for (std::vector<std::string> match; !(match = kSwitch.Search(rest)).empty();) {
    found.insert(match[2]);
    rest.erase(0, rest.find(match[0]) + match[0].size());
  }
  return found;
}

// The lower-case word that `text` begins with.
std::string FirstWord(const std::string& text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
  return text.substr(0, end);
}

// Whether `word` stands in `text` on its own (not as part of a longer name or switch).
bool HasWord(const std::string& text, const std::string& word) {
  auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at == 0 || !part(text[at - 1]) || (word[0] != '/' && word[0] != '-' && text[at - 1] == '/');
    const std::size_t end = at + word.size();
    if (before && (end == text.size() || !part(text[end]) || text[end] == '/')) return true;
  }
  return false;
}

// The names of the entries of a SETTINGS section: each tag ".B Name" or ".B NameA, NameB"; a
// value numbered per printer is written "PName_N".
std::vector<std::string> SettingNames(const std::string& settings) {
  std::vector<std::string> names;
  std::istringstream tags(Tags(settings));
  for (std::string tag; std::getline(tags, tag);) {
    if (tag.rfind(".B ", 0) != 0) continue;
    tag.erase(0, 3);
    for (std::size_t comma; (comma = tag.find(", ")) != std::string::npos; tag.erase(0, comma + 2))
      names.push_back(tag.substr(0, comma));
    names.push_back(tag);
  }
  return names;
}

// What the program prints with `args` (both streams), with no display to open.
std::string UsageOf(const std::string& program, const std::string& args) {
  const fs::path out = fs::temp_directory_path() / ("qvmanpage-" + std::to_string(getpid()) + ".txt");
  proctest::Shell("env -u DISPLAY -u WAYLAND_DISPLAY '" + qvtest::BinDir() + program + "' " + args + " > '" +
                  out.string() + "' 2>&1");
  const std::string text = qvtest::ReadWholeFile(out);
  fs::remove(out);
  return text;
}

// The commands the usage lines name: the word after the program's name ("qvreg query"), or the
// words that open a line indented by two spaces ("  packetsize | bandwidth | billing   ...").
std::set<std::string> Commands(const std::string& usage, const std::string& program) {
  std::set<std::string> found;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    std::string word;
    const std::size_t named = line.find(program + " ");
    if (named != std::string::npos && line.rfind("usage:", 0) != 0 && line.find_first_not_of(' ') == named) {
      word = FirstWord(line.substr(named + program.size() + 1));
    } else if (line.rfind("usage: " + program + " ", 0) == 0) {
      word = FirstWord(line.substr(7 + program.size() + 1));
    } else if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && std::islower(static_cast<unsigned char>(line[2]))) {
      std::string head = line.substr(2, line.find("  ", 2) - 2);
      for (std::size_t bar; (bar = head.find(" | ")) != std::string::npos; head.erase(0, bar + 3))
        if (const std::string piece = FirstWord(head.substr(0, bar)); !piece.empty()) found.insert(piece);
      word = FirstWord(head);
    }
    if (!word.empty()) found.insert(word);
  }
  return found;
}

}  // namespace

TEST(ManPagesTest, EverySwitchAndCommandOfTheUsageIsInThePageAndTheSynopsisInTheUsage) {
  const struct {
    const char* program;
    const char* args;  // what makes it print its usage
    const char* page;
    bool synopsisInUsage;  // the page's synopsis is this program's alone
  } kPrograms[] = {
      {"qvn32svc", "/h", "qvn32svc.8", true},
      {"qvn32svc", "--help", "qvn32svc.8", true},
      {"qvreg", "", "qvreg.8", true},
      {"qvserver", "--help", "qvserver.1", true},
      {"qvcsetup", "", "qvnclnt32.1", false},
      {"qvcsetup", "", "qvcsetup.1", true},
      {"qvcsetup", "--help", "qvcsetup.1", true},
  };
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(std::string(p.program) + " " + p.args);
    const std::string usage = UsageOf(p.program, p.args);
    const std::string page = PageText(p.page);
    const std::set<std::string> switches = Switches(usage);
    ASSERT_GE(switches.size(), 1u) << usage;
    for (const std::string& name : switches) EXPECT_TRUE(HasWord(page, name)) << name << " is not in " << p.page;
    const std::string commandTags = Tags(Section(page, "COMMANDS"));
    for (const std::string& command : Commands(usage, p.program)) {
      EXPECT_TRUE(HasWord(commandTags, command)) << "command " << command << " has no entry in " << p.page;
    }
    if (!p.synopsisInUsage) continue;
    for (const std::string& name : Switches(Section(page, "SYNOPSIS")))
      EXPECT_TRUE(switches.count(name) == 1) << name << " of the synopsis is not in the usage:\n" << usage;
  }
  // The tools' commands are found at all.
  EXPECT_EQ(Commands(UsageOf("qvreg", ""), "qvreg"), (std::set<std::string>{"add", "delete", "export", "import", "query"}));
  EXPECT_EQ(Commands(UsageOf("qvserver", "--help"), "qvserver"),
            (std::set<std::string>{"bandwidth", "billing", "gateway", "list", "packetsize", "raw", "revision", "spool",
                                   "status"}));
}

TEST(ManPagesTest, SettingsAndExitCodesOfTheReadmeAreInTheServicesPageAndThePagesSettingsAreRead) {
  const std::string readme = SourceFile("README.md");
  const std::string page = PageText("qvn32svc.8");
  const std::string settings = Section(page, "SETTINGS");
  ASSERT_FALSE(settings.empty());

  // The README's table of limits: | "Name" | default | what |
  const std::size_t limits = readme.find("Limits of the service");
  ASSERT_NE(limits, std::string::npos);
  std::istringstream table(readme.substr(readme.find("\n|", limits) + 1));
  int rows = 0;
  for (std::string line; std::getline(table, line) && line.rfind("|", 0) == 0;) {
    if (line.rfind("| \"", 0) != 0) continue;
    const std::string name = line.substr(3, line.find('"', 3) - 3);
    ++rows;
    EXPECT_NE(settings.find(".TP\n.B " + name + "\n"), std::string::npos) << name;
  }
  EXPECT_GE(rows, 4);

  // Each setting the page lists is a name the program reads (a numbered one, its stem).
  const std::string program = qvtest::ReadWholeFile(qvtest::BinDir() + "qvn32svc");
  int listed = 0;
  for (std::string name : SettingNames(settings)) {
    ++listed;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_N") == 0) name.pop_back();
    EXPECT_NE(program.find(name + std::string(1, '\0')), std::string::npos)
        << name << " is not a setting the service program reads";
  }
  EXPECT_GE(listed, 25);

  // The README's exit codes: | 9 | meaning |
  const std::string exits = Section(page, "EXIT STATUS");
  int codes = 0;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t end = line.find(" | ");
    if (line.rfind("| ", 0) != 0 || end == std::string::npos || end == 2 ||
        line.find_first_not_of("0123456789", 2) != end)
      continue;
    ++codes;
    EXPECT_NE(exits.find(".TP\n.B " + line.substr(2, end - 2) + "\n"), std::string::npos)
        << "exit code " << line.substr(2, end - 2);
  }
  EXPECT_GE(codes, 10);
}

namespace {

// The path of key `id` in the store `database` ("SOFTWARE\\Quorvane\\Client"); empty when unknown.
std::string KeyPath(const std::string& database, const std::string& id) {
  sqlite3* db = nullptr;
  std::string path;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT parent, name FROM keys WHERE id = ?1", -1, &stmt, nullptr);
    for (long long key = std::atoll(id.c_str()); stmt != nullptr && key > 1;) {
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, key);
      if (sqlite3_step(stmt) != SQLITE_ROW) break;
      path = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)) + (path.empty() ? "" : "\\" + path);
      key = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return path;
}

class ServicePageTest : public qvtest::ServiceTest {};

constexpr const char* kUserLevelKey = "HKCU\\Software\\AppDataLow\\Software\\Quorvane\\Client";

// The names of the SETTINGS section's entries whose text `matches` (a value numbered per printer
// written "PName_N").
std::set<std::string> NamesOfEntries(const std::string& settings, const std::function<bool(const std::string&)>& matches) {
  std::set<std::string> names;
  for (std::size_t at = settings.find(".TP\n.B "); at != std::string::npos; at = settings.find(".TP\n.B ", at + 1)) {
    const std::size_t tagEnd = settings.find('\n', at + 7);
    const std::size_t next = settings.find(".TP\n", tagEnd);
    if (!matches(settings.substr(tagEnd + 1, next == std::string::npos ? std::string::npos : next - tagEnd - 1)))
      continue;
    const std::vector<std::string> tagged = SettingNames(settings.substr(at, tagEnd + 1 - at));
    names.insert(tagged.begin(), tagged.end());
  }
  return names;
}

}  // namespace

// The running service, watched as it reads its settings stores and its environment, with the
// user-level values taken from the user store first ("HKCU" 1): every value it looks up under the
// client's keys (the machine's, the user's, the policy key) is a setting of its page; the values
// it reads from the user store's user-level key are those the page marks user-level, and it reads
// every one of those there; "Lang" is read from the keys the page names, in its order; and every
// environment variable it reads is in the page's ENVIRONMENT.
TEST_F(ServicePageTest, EverySettingAndVariableTheServiceReadsIsInItsPageAsItReadsThem) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Page_Capture"));
  SetValue("HKCU", "REG_DWORD", "1");
  // The user store's keys, empty: a key that is not there has no values to look up.
  for (const char* key : {kUserLevelKey, "HKCU\\SOFTWARE\\Quorvane\\Client"})
    ASSERT_EQ(RunAndWait({qvtest::BinDir() + "qvreg", "add", key}, log), 0) << qvtest::ReadWholeFile(log);
  const fs::path trace = dir / "settings.txt";
  const fs::path environment = dir / "environment.txt";
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer's runtime would insist on being the first library of the program.
  ASSERT_TRUE(StartService({"/usr/bin/env", "LD_PRELOAD=" + qvtest::BinDir() + "libqvsettingstrace.so",
                            "QV_SETTINGS_TRACE=" + trace.string(), "QV_ENVIRONMENT_TRACE=" + environment.string(),
                            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                "verify_asan_link_order=0"}))
      << qvtest::ReadWholeFile(log);
  // A connection reads the settings of the current printer.
  EXPECT_EQ(Query("list"), 0) << qvtest::ReadWholeFile(QueryOutput());
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);

  const std::string page = PageText("qvn32svc.8");
  const std::string settings = Section(page, "SETTINGS");
  const std::vector<std::string> listed = SettingNames(settings);
  const std::set<std::string> userLevel =
      NamesOfEntries(settings, [](const std::string& text) { return text.rfind("User-level", 0) == 0; });
  ASSERT_GE(userLevel.size(), 10u);
  // The printer list: kept in the user store when "HKCU" is 1, and then only there.
  const std::set<std::string> listInUserStore = NamesOfEntries(
      settings, [](const std::string& text) { return text.find("user store's key when \"HKCU\" is 1") != std::string::npos; });
  std::set<std::string> read, readAsUserLevel, readFromMachineClient;
  std::vector<std::string> langKeys;
  std::istringstream lines(qvtest::ReadWholeFile(trace));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
    if (tab == std::string::npos || second == std::string::npos) continue;
    const std::string database = fs::path(line.substr(0, tab)).filename().string();
    std::string key = KeyPath(line.substr(0, tab), line.substr(tab + 1, second - tab - 1));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A value of one printer ("PName_12") stands for its kind ("PName_N").
    std::string name = line.substr(second + 1);
    const std::size_t digits = name.find_last_not_of("0123456789");
    if (digits != std::string::npos && digits + 1 < name.size() && name[digits] == '_') name.replace(digits + 1, std::string::npos, "N");
    if (name == "Lang") langKeys.push_back(database + ":" + key);
    const std::string suffix = "quorvane\\client";
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    read.insert(name);
    if (database == "user.db" && key == "software\\appdatalow\\software\\quorvane\\client") readAsUserLevel.insert(name);
    if (database == "machine.db" && key == "software\\quorvane\\client") readFromMachineClient.insert(name);
  }
  // The trace sees the reads at all.
  EXPECT_EQ(read.count("Port"), 1u) << qvtest::ReadWholeFile(trace);
  for (const std::string& name : read)
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end())
        << name << " is read by the service program but has no entry in qvn32svc(8)";
  EXPECT_EQ(readAsUserLevel.count("Port"), 1u) << qvtest::ReadWholeFile(trace);
  for (const std::string& name : readAsUserLevel)
    EXPECT_EQ(userLevel.count(name) + listInUserStore.count(name), 1u)
        << name << " is read from the user store, but qvn32svc(8) does not say so";
  for (const std::string& name : readFromMachineClient) {
    if (userLevel.count(name) == 1) {
      EXPECT_EQ(readAsUserLevel.count(name), 1u) << name << " is marked user-level, but is not read from the user store";
    }
    EXPECT_EQ(listInUserStore.count(name), 0u) << name << " is read from the machine store although \"HKCU\" is 1";
  }
  EXPECT_EQ(langKeys, (std::vector<std::string>{"user.db:software\\quorvane\\client", "machine.db:software\\quorvane\\client",
                                                "user.db:software\\quorvane", "machine.db:software\\quorvane"}));

  const std::string variables = Section(page, "ENVIRONMENT");
  std::set<std::string> names;
  std::istringstream environmentLines(qvtest::ReadWholeFile(environment));
  for (std::string name; std::getline(environmentLines, name);) names.insert(name);
  // The trace sees the lookups at all.
  EXPECT_EQ(names.count("QV_REGISTRY_DIR"), 1u) << qvtest::ReadWholeFile(environment);
  for (const std::string& name : names)
    EXPECT_TRUE(HasWord(variables, name)) << name << " is read by the service program but not in qvn32svc(8)'s ENVIRONMENT";
}

// The ranges the page gives are the ones the service keeps to: with every number of the page far
// above any range, each setting the service finds out of range is named with the range of its
// entry, and each entry's range is one the service named.
TEST_F(ServicePageTest, EveryRangeTheServiceKeepsToIsTheOneOfItsPage) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string settings = Section(PageText("qvn32svc.8"), "SETTINGS");
  const qvtest::TextPattern numberDefault(R"(\(([0-9]+)[;)])");
  const qvtest::TextPattern range("([0-9]+) to ([0-9]+)");
  // Numbers that would change how this run goes (where it listens, when it starts, the gateway,
  // the first byte of its answers, gathering properties ahead).
  const std::set<std::string> kept{"Port", "TrashInterval", "StartDelay", "ConnMode", "MobileOpt",
                                   "CachePrinterProperties"};
  std::map<std::string, std::string> pageRanges;
  int numbers = 0;
  for (const std::string& name : NamesOfEntries(settings, [&](const std::string& text) {
         return !numberDefault.Search(text).empty();
       })) {
    if (kept.count(name) == 1) continue;
    ++numbers;
    SetValue(name, "REG_DWORD", "4294967295");
    const std::size_t at = settings.find(".TP\n.B " + name + "\n");
    const std::string text = settings.substr(at, settings.find(".TP\n", at + 1) - at);
    if (const std::vector<std::string> found = range.Search(text); !found.empty()) pageRanges[name] = found[0];
  }
  ASSERT_GE(numbers, 15);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);

  const qvtest::TextPattern warning(R"re("([A-Za-z]+)" 4294967295 is out of range \(([0-9]+ to [0-9]+)\))re");
  std::map<std::string, std::string> keptRanges;
  std::string rest = qvtest::ReadWholeFile(log);
  for (std::vector<std::string> found; !(found = warning.Search(rest)).empty();) {
    keptRanges[found[1]] = found[2];
    rest.erase(0, rest.find(found[0]) + found[0].size());
  }
  EXPECT_GE(keptRanges.size(), 5u) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(keptRanges, pageRanges) << qvtest::ReadWholeFile(log);
}
