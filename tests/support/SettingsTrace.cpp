// Preloaded into a program (LD_PRELOAD) with QV_SETTINGS_TRACE naming a file: every value the
// program looks up in a settings store is written to that file as one line "DATABASE<TAB>KEY
// ID<TAB>VALUE NAME", so that a test learns which settings the program reads. It watches each
// connection the program opens to a store's database and its statements that read one value.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_file = nullptr;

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
  const std::string line = std::string(database != nullptr ? database : "") + "\t" + key + "\t" + name + "\n";
  // One write per line: the lines of several threads do not mix.
  const int fd = open(g_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) {
      // Nothing to do: a line lost shows as a setting missing from the trace.
    }
    close(fd);
  }
  return 0;
}

int Watch(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, nullptr);
  return SQLITE_OK;
}

__attribute__((constructor)) void Start() {
  g_file = std::getenv("QV_SETTINGS_TRACE");
  if (g_file != nullptr && *g_file != '\0') sqlite3_auto_extension(reinterpret_cast<void (*)()>(Watch));
}

}  // namespace
