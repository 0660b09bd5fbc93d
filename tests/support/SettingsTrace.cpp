// Preloaded into a program (LD_PRELOAD) with QV_SETTINGS_TRACE naming a file: every value the
// program looks up in a settings store is written to that file as one line "DATABASE<TAB>KEY
// ID<TAB>VALUE NAME", so that a test learns which settings the program reads. It watches each
// connection the program opens to a store's database and its statements that read one value.
// With QV_ENVIRONMENT_TRACE naming a file, every environment variable that the program's own code
// looks up (not the libraries it uses) is written to that file, one name a line.
#include <fcntl.h>
#include <link.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_file = nullptr;
const char* g_environmentFile = nullptr;
// Where the program's own code lies: its executable's loaded segments.
std::uintptr_t g_programStart = 0;
std::uintptr_t g_programEnd = 0;

// One write per line: the lines of several threads do not mix.
void AppendLine(const char* file, const std::string& line) {
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) {
      // Nothing to do: a line lost shows as a setting missing from the trace.
    }
    close(fd);
  }
}

// "... WHERE key = 12 AND name = 'Port'": 12 and Port (a quote inside the name is doubled).
bool KeyAndName(const std::string& sql, std::string& key, std::string& name) {
  const std::size_t keyAt = sql.find("key = ");
  const std::size_t nameAt = sql.find("name = '");
  if (keyAt == std::string::npos || nameAt == std::string::npos) return false;
  key = sql.substr(keyAt + 6, sql.find(' ', keyAt + 6) - keyAt - 6);
  for (std::size_t i = nameAt + 8; i < sql.size(); ++i) {
    if (sql[i] != '\'') {
      name += sql[i];
    } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
      name += sql[++i];
    } else {
      return true;
    }
  }
  return false;
}

int OnStatement(unsigned, void*, void* statement, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr || std::strstr(sql, "FROM vals WHERE key = ?1 AND name = ?2") == nullptr) return 0;
  char* expanded = sqlite3_expanded_sql(stmt);
  std::string key, name;
  const bool parsed = expanded != nullptr && KeyAndName(expanded, key, name);
  sqlite3_free(expanded);
  if (!parsed) return 0;
  const char* database = sqlite3_db_filename(sqlite3_db_handle(stmt), "main");
  AppendLine(g_file, std::string(database != nullptr ? database : "") + "\t" + key + "\t" + name + "\n");
  return 0;
}

// The first object dl_iterate_phdr reports is the program itself.
int FindProgram(dl_phdr_info* info, std::size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    const std::uintptr_t end = start + segment.p_memsz;
    if (g_programStart == 0 || start < g_programStart) g_programStart = start;
    if (end > g_programEnd) g_programEnd = end;
  }
  return 1;
}

int Watch(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, nullptr);
  return SQLITE_OK;
}

// The variable's value, looked up as the C library does.
char* Lookup(const char* name) {
  const std::size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  }
  return nullptr;
}

__attribute__((constructor)) void Start() {
  g_file = Lookup("QV_SETTINGS_TRACE");
  if (g_file != nullptr && *g_file != '\0') sqlite3_auto_extension(reinterpret_cast<void (*)()>(Watch));
  g_environmentFile = Lookup("QV_ENVIRONMENT_TRACE");
  if (g_environmentFile != nullptr && *g_environmentFile != '\0') dl_iterate_phdr(FindProgram, nullptr);
}

}  // namespace

// Takes the place of the C library's getenv for the whole program.
extern "C" char* getenv(const char* name) noexcept {
  const auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  if (g_environmentFile != nullptr && *g_environmentFile != '\0' && caller >= g_programStart && caller < g_programEnd)
    AppendLine(g_environmentFile, std::string(name) + "\n");
  return Lookup(name);
}
