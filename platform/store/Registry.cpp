#include "platform/store/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/store/StatementCache.h"

// An open key: the root's database (0 machine, 1 user), the key's row and whether it was opened
// with write rights. The two predefined roots are static objects.
struct RegKeyObject {
  int root;
  sqlite3_int64 id;
  bool write;
  bool predefined;
  // The values of the key in enumeration order (their row ids), read at the first index and used
  // for the following ones as long as the database has not changed since (the stamp of its state
  // then; none while the list is not known).
  std::vector<sqlite3_int64> enumIds;
  std::optional<std::uint64_t> enumStamp;
};

namespace {
constexpr sqlite3_int64 kRootKeyId = 1;
RegKeyObject g_machineRoot{0, kRootKeyId, true, true};
RegKeyObject g_userRoot{1, kRootKeyId, true, true};
}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_machineRoot;
HKEY const HKEY_CURRENT_USER = &g_userRoot;

namespace platform {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x000D0000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES keys(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key INTEGER NOT NULL REFERENCES keys(id),"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, name));"
    "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, '');";

// One prepared statement; every value reaches SQL through a bound parameter.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { m_stmt = StatementCache::Take(db, sql, m_rc, m_cached); }
  ~Stmt() { StatementCache::Give(m_stmt, m_cached); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, sqlite3_int64 v) {
    sqlite3_bind_int64(m_stmt, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* data, DWORD size) {
    if (size == 0) {
      sqlite3_bind_zeroblob(m_stmt, i, 0);
    } else {
      sqlite3_bind_blob(m_stmt, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return m_stmt == nullptr ? m_rc : sqlite3_step(m_stmt); }
  sqlite3_int64 Int(int c) const { return sqlite3_column_int64(m_stmt, c); }
  sqlite3_stmt* Raw() const { return m_stmt; }
  std::string Text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c));
    return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(m_stmt, c));
  }
  std::string_view Blob(int c) const {
    const void* p = sqlite3_column_blob(m_stmt, c);
    const int n = sqlite3_column_bytes(m_stmt, c);
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = SQLITE_ERROR;
  bool m_cached = false;
};

LONG MapError(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One statement without parameters or rows (a savepoint, a release), prepared once per connection.
int Run(sqlite3* db, const char* sql) {
  Stmt statement(db, sql);
  const int rc = statement.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The connection of this process to one root's database.
struct Database {
  std::recursive_mutex lock;
  sqlite3* db = nullptr;
  bool writable = false;
  std::string path;
};

// Everything one process holds. A child made by fork starts a state of its own: the parent's
// connections do not survive fork.
struct State {
  explicit State(State* parent) : inherited(parent) {}
  State* inherited;  // the parent's state, kept but never used again
  pid_t pid = ::getpid();
  Database roots[2];
};

std::atomic<State*> g_state{nullptr};
std::mutex g_stateLock;

State& GetState() {
  State* s = g_state.load(std::memory_order_acquire);
  if (s != nullptr && s->pid == ::getpid()) {
    return *s;
  }
  std::lock_guard<std::mutex> guard(g_stateLock);
  s = g_state.load(std::memory_order_acquire);
  if (s == nullptr || s->pid != ::getpid()) {
    s = new State(s);
    g_state.store(s, std::memory_order_release);
  }
  return *s;
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode);
  }
  const std::string parent = DirectoryOf(dir);
  if (parent != dir && !parent.empty() && !MakeDirectories(parent, mode)) {
    return false;
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // Whatever the umask says: others must read the machine store.
    return true;
  }
  return errno == EEXIST;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/tmp";
}

std::string OverrideDirectory() {
  const char* env = std::getenv("QV_REGISTRY_DIR");
  return env == nullptr ? std::string() : std::string(env);
}

// Creates the database at `path` with its tables: built under a temporary name beside it and linked
// into place whole, so that a crash or a full disk never leaves a file there that holds no store
// (such a file stops every later start as a damaged store would). False with errno EEXIST when
// another process created it first.
bool CreateStoreFile(const std::string& path, mode_t mode) {
  std::string temp = path + ".new-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::fchmod(fd, mode);
  ::close(fd);
  bool built = false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    built = Exec(db, "BEGIN IMMEDIATE") == SQLITE_OK && Exec(db, kSchema) == SQLITE_OK &&
            Exec(db, "COMMIT") == SQLITE_OK;
  }
  StatementCache::Close(db);
  int saved = EIO;
  if (built) {
    const int dirFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fileFd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fileFd >= 0) {
      ::fsync(fileFd);
      ::close(fileFd);
    }
    built = ::link(temp.c_str(), path.c_str()) == 0;
    saved = errno;
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  }
  ::unlink(temp.c_str());
  errno = built ? 0 : saved;
  return built;
}

// Opens the root's database; with `create`, creates it (and its directory) when it is missing and
// this process may. Reading never creates anything. ERROR_SUCCESS, or why there is no database
// this process can read: ERROR_FILE_NOT_FOUND when there is none (or it could not be created),
// ERROR_ACCESS_DENIED when this process may not read it, ERROR_BADDB when the file there holds no
// store, else the error of reading it.
LONG Connect(int root, Database& d, bool create) {
  std::string path = root == 0 ? RegistryMachineDatabasePath() : RegistryUserDatabasePath();
  if (d.db != nullptr) {
    if (path == d.path) {
      return ERROR_SUCCESS;
    }
    // The store was pointed elsewhere ($QV_REGISTRY_DIR): the old database is left alone from
    // here on, and keys opened in it are no longer this process's to use.
    StatementCache::Close(d.db);
    d.db = nullptr;
    d.writable = false;
  }
  d.path = std::move(path);
  const std::string dir = DirectoryOf(d.path);
  struct stat st {};
  if (::stat(d.path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    }
    if (!create) {
      return ERROR_FILE_NOT_FOUND;
    }
    const bool privateDir = root == 1 && OverrideDirectory().empty();
    if (!MakeDirectories(dir, privateDir ? 0700 : 0755)) {
      return ERROR_FILE_NOT_FOUND;
    }
    if (!CreateStoreFile(d.path, root == 0 ? 0644 : 0600) && errno != EEXIST) {
      return ERROR_FILE_NOT_FOUND;
    }
  } else if (!S_ISREG(st.st_mode)) {
    return ERROR_BADDB;
  } else if (::access(d.path.c_str(), R_OK) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  d.writable = ::access(d.path.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
  sqlite3* db = nullptr;
  const int flags = d.writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(d.path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    StatementCache::Close(db);
    return ERROR_BADDB;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A store is born with its tables (CreateStoreFile). A file without them is what a crash or a
  // full disk left: it is not taken for an empty store, which would lose what the store held.
  int rc = SQLITE_OK;
  {
    Stmt probe(db, "SELECT 1 FROM keys WHERE id = 1");
    rc = probe.Step();
  }
  if (rc != SQLITE_ROW) {
    StatementCache::Close(db);
    switch (rc & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_NOMEM:
      case SQLITE_IOERR:
        return MapError(rc, false);
      default:
        return ERROR_BADDB;  // no such table, not a database, damaged
    }
  }
  d.db = db;
  return ERROR_SUCCESS;
}

// One write operation: its own IMMEDIATE transaction, or a savepoint inside a RegTransaction.
class WriteScope {
 public:
  explicit WriteScope(sqlite3* db) : m_db(db) {
    m_nested = sqlite3_get_autocommit(db) == 0;
    m_rc = Run(db, m_nested ? "SAVEPOINT regop" : "BEGIN IMMEDIATE");
    m_open = m_rc == SQLITE_OK;
  }
  ~WriteScope() {
    if (m_open) {
      Exec(m_db, m_nested ? "ROLLBACK TO regop; RELEASE regop" : "ROLLBACK");
    }
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  LONG Begun() const { return MapError(m_rc, true); }
  LONG Commit() {
    const int rc = Run(m_db, m_nested ? "RELEASE regop" : "COMMIT");
    if (rc != SQLITE_OK) {
      return MapError(rc, true);
    }
    m_open = false;
    return ERROR_SUCCESS;
  }

 private:
  sqlite3* m_db;
  int m_rc = SQLITE_OK;
  bool m_nested = false;
  bool m_open = false;
};

// Holds the root's connection for one call.
class Access {
 public:
  explicit Access(HKEY key, bool create = false)
      : m_db(GetState().roots[key->root]), m_guard(m_db.lock) {
    m_status = Connect(key->root, m_db, create);
    m_connected = m_status == ERROR_SUCCESS;
  }
  bool Connected() const { return m_connected; }
  // Why there is no connection (ERROR_SUCCESS when there is one).
  LONG Status() const { return m_status; }
  bool Writable() const { return m_connected && m_db.writable; }
  sqlite3* Db() const { return m_db.db; }

 private:
  Database& m_db;
  std::lock_guard<std::recursive_mutex> m_guard;
  LONG m_status = ERROR_FILE_NOT_FOUND;
  bool m_connected = false;
};

bool KeyExists(sqlite3* db, sqlite3_int64 id, int* rc) {
  Stmt q(db, "SELECT 1 FROM keys WHERE id = ?1");
  q.Bind(1, id);
  *rc = q.Step();
  return *rc == SQLITE_ROW;
}

// The status of a key for an operation on it: ERROR_KEY_DELETED once it is gone.
LONG CheckKey(sqlite3* db, sqlite3_int64 id) {
  int rc = SQLITE_OK;
  if (KeyExists(db, id, &rc)) {
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapError(rc, false);
}

std::vector<std::string> SplitPath(const char* subkey) {
  std::vector<std::string> parts;
  if (subkey == nullptr) {
    return parts;
  }
  std::string_view rest(subkey);
  while (!rest.empty()) {
    const auto cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      parts.emplace_back(part);
    }
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

// The child row of `parent` named `name`: SQLITE_ROW with *id, SQLITE_DONE when missing.
int FindChild(sqlite3* db, sqlite3_int64 parent, const std::string& name, sqlite3_int64* id) {
  Stmt q(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
  q.Bind(1, parent).Bind(2, name);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *id = q.Int(0);
  }
  return rc;
}

LONG Resolve(sqlite3* db, sqlite3_int64 base, const char* subkey, sqlite3_int64* id) {
  if (const LONG status = CheckKey(db, base); status != ERROR_SUCCESS) {
    return status;
  }
  sqlite3_int64 current = base;
  for (const std::string& part : SplitPath(subkey)) {
    const int rc = FindChild(db, current, part, &current);
    if (rc == SQLITE_DONE) {
      return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) {
      return MapError(rc, false);
    }
  }
  *id = current;
  return ERROR_SUCCESS;
}

HKEY NewHandle(int root, sqlite3_int64 id, REGSAM access) {
  return new RegKeyObject{root, id, (access & kWriteRights) != 0, false};
}

bool MayWrite(HKEY key, const Access& access) { return key->write && access.Writable(); }

// Hands out data the way the registry does: size probing, ERROR_MORE_DATA, exact bytes.
LONG CopyData(DWORD storedType, std::string_view bytes, DWORD* type, BYTE* data, DWORD* size) {
  if (data != nullptr && size == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (type != nullptr) {
    *type = storedType;
  }
  if (size == nullptr) {
    return ERROR_SUCCESS;
  }
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) {
    std::memcpy(data, bytes.data(), needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

std::string RegistryMachineDatabasePath() {
  const std::string dir = OverrideDirectory();
  return dir.empty() ? std::string("/var/lib/quorvane/machine.db") : dir + "/machine.db";
}

std::string RegistryMachineDatabaseDamage() {
  const std::string path = RegistryMachineDatabasePath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : "cannot be opened";
    StatementCache::Close(db);
    return why;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string why;
  {
    // The quick check reads every page: a truncated file or a garbage one fails here.
    Stmt check(db, "PRAGMA quick_check(1)");
    const int rc = check.Step();
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
    } else if (const std::string result = check.Text(0); result != "ok") {
      why = "damaged: " + result;
    }
  }
  if (why.empty()) {
    // A store is created whole with its tables: a file without them (zero bytes, what a full disk
    // or a crash leaves) holds no store, and starting on defaults would lose what it held.
    Stmt tables(db, "SELECT count(*), sum(name = 'keys') FROM sqlite_master WHERE type = 'table'");
    if (tables.Step() != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
    } else if (tables.Int(0) == 0) {
      why = "it holds no settings store (" + std::to_string(st.st_size) + " bytes)";
    } else if (tables.Int(1) == 0) {
      why = "it holds other tables than a settings store's";
    }
  }
  StatementCache::Close(db);
  return why;
}

std::string RegistryUserDatabasePath() {
  if (const std::string dir = OverrideDirectory(); !dir.empty()) {
    return dir + "/user.db";
  }
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/quorvane/user.db";
  }
  return HomeDirectory() + "/.local/share/quorvane/user.db";
}

LONG RegOpenKeyEx(HKEY root, const char* subkey, REGSAM access, HKEY* result) {
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *result = nullptr;
  if (root == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(root);
  if (!a.Connected()) {
    return a.Status();
  }
  sqlite3_int64 id = 0;
  if (const LONG status = Resolve(a.Db(), root->id, subkey, &id); status != ERROR_SUCCESS) {
    return status;
  }
  if ((access & kWriteRights) != 0 && !a.Writable()) {
    return ERROR_ACCESS_DENIED;
  }
  *result = NewHandle(root->root, id, access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY root, const char* subkey, REGSAM access, HKEY* result,
                    DWORD* disposition) {
  const LONG opened = RegOpenKeyEx(root, subkey, access, result);
  if (opened != ERROR_FILE_NOT_FOUND) {
    if (opened == ERROR_SUCCESS && disposition != nullptr) {
      *disposition = REG_OPENED_EXISTING_KEY;
    }
    return opened;
  }
  Access a(root, true);
  if (!MayWrite(root, a)) {
    return ERROR_ACCESS_DENIED;
  }
  WriteScope w(a.Db());
  if (w.Begun() != ERROR_SUCCESS) {
    return w.Begun();
  }
  // Another process may have created part of the path meanwhile: walk it again inside the lock.
  if (const LONG status = CheckKey(a.Db(), root->id); status != ERROR_SUCCESS) {
    return status;
  }
  sqlite3_int64 current = root->id;
  bool created = false;
  for (const std::string& part : SplitPath(subkey)) {
    int rc = FindChild(a.Db(), current, part, &current);
    if (rc == SQLITE_DONE) {
      created = true;
      Stmt insert(a.Db(), "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
      insert.Bind(1, current).Bind(2, part);
      if ((rc = insert.Step()) != SQLITE_DONE) {
        return MapError(rc, true);
      }
      current = sqlite3_last_insert_rowid(a.Db());
    } else if (rc != SQLITE_ROW) {
      return MapError(rc, true);
    }
  }
  if (const LONG status = w.Commit(); status != ERROR_SUCCESS) {
    return status;
  }
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *result = NewHandle(root->root, current, access);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (key->predefined) {
    return ERROR_SUCCESS;
  }
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(key);
  if (!a.Connected()) {
    return ERROR_FILE_NOT_FOUND;
  }
  Stmt q(a.Db(), "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
  q.Bind(1, key->id).Bind(2, name == nullptr ? "" : name);
  const int rc = q.Step();
  if (rc == SQLITE_ROW) {
    return CopyData(static_cast<DWORD>(q.Int(0)), q.Blob(1), type, data, size);
  }
  if (rc != SQLITE_DONE) {
    return MapError(rc, false);
  }
  const LONG status = CheckKey(a.Db(), key->id);
  return status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : status;
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  if (data == nullptr && size != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  Access a(key);
  if (!MayWrite(key, a)) {
    return ERROR_ACCESS_DENIED;
  }
  WriteScope w(a.Db());
  if (w.Begun() != ERROR_SUCCESS) {
    return w.Begun();
  }
  if (const LONG status = CheckKey(a.Db(), key->id); status != ERROR_SUCCESS) {
    return status;
  }
  Stmt upsert(a.Db(),
              "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
              "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  upsert.Bind(1, key->id).Bind(2, name == nullptr ? "" : name).Bind(3, type).BindBlob(4, data, size);
  int rc = upsert.Step();
  if (rc != SQLITE_DONE) {
    return MapError(rc, true);
  }
  return w.Commit();
}

LONG RegDeleteValue(HKEY key, const char* name) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(key);
  if (!MayWrite(key, a)) {
    return a.Connected() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  WriteScope w(a.Db());
  if (w.Begun() != ERROR_SUCCESS) {
    return w.Begun();
  }
  if (const LONG status = CheckKey(a.Db(), key->id); status != ERROR_SUCCESS) {
    return status;
  }
  Stmt del(a.Db(), "DELETE FROM vals WHERE key = ?1 AND name = ?2");
  del.Bind(1, key->id).Bind(2, name == nullptr ? "" : name);
  int rc = del.Step();
  if (rc != SQLITE_DONE) {
    return MapError(rc, true);
  }
  if (sqlite3_changes(a.Db()) == 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  return w.Commit();
}

LONG RegDeleteKey(HKEY key, const char* subkey) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(key);
  if (!a.Connected()) {
    return ERROR_FILE_NOT_FOUND;
  }
  sqlite3_int64 id = 0;
  if (const LONG status = Resolve(a.Db(), key->id, subkey, &id); status != ERROR_SUCCESS) {
    return status;
  }
  if (!a.Writable() || id == kRootKeyId) {
    return ERROR_ACCESS_DENIED;
  }
  WriteScope w(a.Db());
  if (w.Begun() != ERROR_SUCCESS) {
    return w.Begun();
  }
  Stmt info(a.Db(),
            "SELECT EXISTS(SELECT 1 FROM keys c WHERE c.parent = k.id) FROM keys k "
            "WHERE k.id = ?1");
  info.Bind(1, id);
  int rc = info.Step();
  if (rc == SQLITE_DONE) {
    return ERROR_FILE_NOT_FOUND;  // Deleted by another process meanwhile.
  }
  if (rc != SQLITE_ROW) {
    return MapError(rc, true);
  }
  if (info.Int(0) != 0) {
    return ERROR_ACCESS_DENIED;  // It still has subkeys.
  }
  Stmt values(a.Db(), "DELETE FROM vals WHERE key = ?1");
  values.Bind(1, id);
  Stmt row(a.Db(), "DELETE FROM keys WHERE id = ?1");
  row.Bind(1, id);
  if ((rc = values.Step()) != SQLITE_DONE || (rc = row.Step()) != SQLITE_DONE) {
    return MapError(rc, true);
  }
  return w.Commit();
}

namespace {

// Runs `sql` (parameters: key id, index) and hands the row found to `onRow`.
template <typename OnRow>
LONG EnumAt(HKEY key, const char* sql, DWORD index, OnRow onRow) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(key);
  if (!a.Connected()) {
    return ERROR_NO_MORE_ITEMS;
  }
  if (const LONG status = CheckKey(a.Db(), key->id); status != ERROR_SUCCESS) {
    return status;
  }
  Stmt q(a.Db(), sql);
  q.Bind(1, key->id).Bind(2, static_cast<sqlite3_int64>(index));
  const int rc = q.Step();
  if (rc != SQLITE_ROW) {
    return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : MapError(rc, false);
  }
  return onRow(q);
}

}  // namespace

LONG RegEnumKeyEx(HKEY key, DWORD index, std::string* name) {
  if (name == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  return EnumAt(key, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name, id LIMIT 1 OFFSET ?2",
                index, [&](const Stmt& row) {
                  *name = row.Text(0);
                  return ERROR_SUCCESS;
                });
}

LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type, BYTE* data, DWORD* size) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(key);
  if (!a.Connected()) {
    return ERROR_NO_MORE_ITEMS;
  }
  if (const LONG status = CheckKey(a.Db(), key->id); status != ERROR_SUCCESS) {
    return status;
  }
  // Enumerating index after index would sort the key's values again each time (a quadratic
  // cost for keys with thousands of values): their order is read once and kept while neither
  // this connection nor another process has changed the database.
  unsigned dataVersion = 0;
  sqlite3_file_control(a.Db(), "main", SQLITE_FCNTL_DATA_VERSION, &dataVersion);
  const std::uint64_t stamp = (static_cast<std::uint64_t>(sqlite3_total_changes64(a.Db())) << 32) ^ dataVersion;
  if (index == 0 || key->enumStamp != stamp) {
    key->enumIds.clear();
    key->enumStamp.reset();
    Stmt ids(a.Db(), "SELECT id FROM vals WHERE key = ?1 ORDER BY id");
    ids.Bind(1, key->id);
    int rc;
    while ((rc = ids.Step()) == SQLITE_ROW) key->enumIds.push_back(ids.Int(0));
    if (rc != SQLITE_DONE) {
      key->enumIds.clear();
      return MapError(rc, false);
    }
    key->enumStamp = stamp;
  }
  if (index >= key->enumIds.size()) {
    key->enumIds.clear();
    key->enumStamp.reset();
    return ERROR_NO_MORE_ITEMS;
  }
  const sqlite3_int64 id = key->enumIds[index];
  Stmt q(a.Db(), "SELECT name, type, data FROM vals WHERE id = ?1");
  q.Bind(1, id);
  const int rc = q.Step();
  if (rc != SQLITE_ROW) {
    key->enumIds.clear();
    key->enumStamp.reset();
    if (rc == SQLITE_DONE) {
      return ERROR_NO_MORE_ITEMS;
    }
    if (name != nullptr) {
      // The data may lie where the file is damaged while the name does not: the caller can name
      // the value it cannot read.
      Stmt named(a.Db(), "SELECT name FROM vals WHERE id = ?1");
      named.Bind(1, id);
      *name = named.Step() == SQLITE_ROW ? named.Text(0) : std::string();
    }
    return MapError(rc, false);
  }
  if (name != nullptr) {
    *name = q.Text(0);
  }
  return CopyData(static_cast<DWORD>(q.Int(1)), q.Blob(2), type, data, size);
}

RegTransaction::RegTransaction(HKEY key) {
  if (key == nullptr) {
    return;
  }
  Database& d = GetState().roots[key->root];
  d.lock.lock();
  m_root = key->root;
  if (Connect(key->root, d, true) != ERROR_SUCCESS || !d.writable || !key->write) {
    m_status = ERROR_ACCESS_DENIED;
  } else if (const int rc = Exec(d.db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    m_status = MapError(rc, true);
  } else {
    m_status = ERROR_SUCCESS;
    m_open = true;
    return;
  }
  d.lock.unlock();
  m_root = -1;
}

RegTransaction::~RegTransaction() {
  if (m_root < 0) {
    return;
  }
  Database& d = GetState().roots[m_root];
  if (m_open) {
    Exec(d.db, "ROLLBACK");
  }
  d.lock.unlock();
}

LONG RegTransaction::Commit() {
  if (!m_open) {
    return m_status == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : m_status;
  }
  Database& d = GetState().roots[m_root];
  const int rc = Exec(d.db, "COMMIT");
  if (rc != SQLITE_OK) {
    return MapError(rc, true);  // Still open: the destructor rolls back.
  }
  m_open = false;
  d.lock.unlock();
  m_root = -1;
  return ERROR_SUCCESS;
}

}  // namespace platform
