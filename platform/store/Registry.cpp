#include "platform/store/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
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

// The connection of this process to one root's database, and the file it opened there: a store
// rebuilt by another process is a new file under the same name.
struct Database {
  std::recursive_mutex lock;
  sqlite3* db = nullptr;
  bool writable = false;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

bool SameFile(const struct stat& st, const Database& d) { return st.st_dev == d.device && st.st_ino == d.inode; }

// The file at the connection's path is still the one it opened.
bool StillCurrent(const Database& d) {
  struct stat st {};
  return ::stat(d.path.c_str(), &st) == 0 && SameFile(st, d);
}

// The store's error for a file operation that failed with `error`.
LONG FileError(int error, LONG otherwise) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    default:
      return otherwise;
  }
}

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
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK && (rc = Exec(db, "BEGIN IMMEDIATE")) == SQLITE_OK && (rc = Exec(db, kSchema)) == SQLITE_OK) {
    rc = Exec(db, "COMMIT");
  }
  bool built = rc == SQLITE_OK;
  // Why it could not be built: a full disk, or what the system said.
  int saved = (rc & 0xFF) == SQLITE_FULL ? ENOSPC : db != nullptr && sqlite3_system_errno(db) != 0 ? sqlite3_system_errno(db) : EIO;
  StatementCache::Close(db);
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
LONG Connect(int root, Database& d, bool create, int retries = 3) {
  std::string path = root == 0 ? RegistryMachineDatabasePath() : RegistryUserDatabasePath();
  if (d.db != nullptr) {
    // Inside a transaction the file cannot change: whoever replaces it holds its write lock first.
    if (path == d.path && (sqlite3_get_autocommit(d.db) == 0 || StillCurrent(d))) {
      return ERROR_SUCCESS;
    }
    // The store was pointed elsewhere ($QV_REGISTRY_DIR), or its file was replaced (rebuilt, or
    // moved aside by an administrator): the old file is left alone from here on. Keys keep their
    // rows in a rebuilt store; in another one they are no longer this process's to use.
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
      return FileError(errno, ERROR_FILE_NOT_FOUND);
    }
    if (!CreateStoreFile(d.path, root == 0 ? 0644 : 0600) && errno != EEXIST) {
      return FileError(errno, ERROR_FILE_NOT_FOUND);
    }
    if (::stat(d.path.c_str(), &st) != 0) {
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
  // The file opened must be the one looked at: one replaced meanwhile is opened again.
  struct stat now {};
  if (::stat(d.path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    StatementCache::Close(db);
    return retries > 0 ? Connect(root, d, create, retries - 1) : ERROR_BUSY;
  }
  d.db = db;
  d.device = st.st_dev;
  d.inode = st.st_ino;
  return ERROR_SUCCESS;
}

// Holds the root's connection for one call.
class Access {
 public:
  explicit Access(HKEY key, bool create = false)
      : m_db(GetState().roots[key->root]), m_guard(m_db.lock), m_root(key->root), m_create(create) {
    Reconnect();
  }
  bool Connected() const { return m_connected; }
  // Why there is no connection (ERROR_SUCCESS when there is one).
  LONG Status() const { return m_status; }
  bool Writable() const { return m_connected && m_db.writable; }
  sqlite3* Db() const { return m_db.db; }
  Database& File() const { return m_db; }
  int Root() const { return m_root; }
  // Connects again when the file was replaced since (or the connection was closed).
  LONG Reconnect() {
    m_status = Connect(m_root, m_db, m_create);
    m_connected = m_status == ERROR_SUCCESS;
    return m_status;
  }

 private:
  Database& m_db;
  std::lock_guard<std::recursive_mutex> m_guard;
  int m_root;
  bool m_create;
  LONG m_status = ERROR_FILE_NOT_FOUND;
  bool m_connected = false;
};

// One write operation: its own IMMEDIATE transaction, or a savepoint inside a RegTransaction.
class WriteScope {
 public:
  explicit WriteScope(Access& access) : m_db(access.Db()) {
    m_nested = sqlite3_get_autocommit(m_db) == 0;
    for (int attempt = 0;; ++attempt) {
      m_status = MapError(Run(m_db, m_nested ? "SAVEPOINT regop" : "BEGIN IMMEDIATE"), true);
      m_open = m_status == ERROR_SUCCESS;
      // The file may have been replaced (rebuilt) by the process this one waited for: a write to
      // the old one would be lost.
      if (!m_open || m_nested || StillCurrent(access.File()) || attempt == 3) {
        return;
      }
      Exec(m_db, "ROLLBACK");
      m_open = false;
      if ((m_status = access.Reconnect()) != ERROR_SUCCESS) {
        return;
      }
      m_db = access.Db();
    }
  }
  ~WriteScope() { Rollback(); }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  LONG Begun() const { return m_status; }
  LONG Commit() {
    const int rc = Run(m_db, m_nested ? "RELEASE regop" : "COMMIT");
    if (rc != SQLITE_OK) {
      return MapError(rc, true);
    }
    m_open = false;
    return ERROR_SUCCESS;
  }
  void Rollback() {
    if (m_open) {
      Exec(m_db, m_nested ? "ROLLBACK TO regop; RELEASE regop" : "ROLLBACK");
      m_open = false;
    }
  }
  // A write that failed with `rc` on a damaged part of the file may be mended by a rebuild: only
  // in a transaction of its own (a RegTransaction's earlier writes are not in the file yet).
  bool MayMend(int rc) const { return (rc & 0xFF) == SQLITE_CORRUPT && !m_nested; }

 private:
  sqlite3* m_db;
  LONG m_status = ERROR_SUCCESS;
  bool m_nested = false;
  bool m_open = false;
};

const char* RootName(int root) { return root == 0 ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// What a rebuild leaves out: one value (its row id), or a key (its row id) with all its values.
struct Drop {
  sqlite3_int64 value = 0;
  sqlite3_int64 key = 0;
};

// The rows of the keys table: id, then parent and name.
using KeyRows = std::map<sqlite3_int64, std::pair<sqlite3_int64, std::string>>;

// Reads the keys table into `keys`: SQLITE_DONE, or the error.
int LoadKeys(sqlite3* db, KeyRows& keys) {
  Stmt rows(db, "SELECT id, parent, name FROM keys ORDER BY id");
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    keys[rows.Int(0)] = {rows.Int(1), rows.Text(2)};
  }
  return rc;
}

// The name of the value row `id`, which may still be read where its data cannot; else its number.
std::string NameOf(sqlite3* db, sqlite3_int64 id) {
  Stmt named(db, "SELECT name FROM vals WHERE id = ?1");
  named.Bind(1, id);
  return named.Step() == SQLITE_ROW ? named.Text(0) : "number " + std::to_string(id);
}

// The path of the key row `id` below its root, from the rows of the keys table.
std::string KeyPath(const KeyRows& keys, sqlite3_int64 id) {
  std::string path;
  for (int depth = 0; id != kRootKeyId && depth < 256; ++depth) {
    const auto row = keys.find(id);
    if (row == keys.end()) {
      break;
    }
    path = path.empty() ? row->second.second : row->second.second + "\\" + path;
    id = row->second.first;
  }
  return path;
}

// Copies every row of the connection's database that can be read, but for `drop`, into the new
// database `fresh`; the values whose data cannot be read are left out and named in `lost`.
int CopyRows(sqlite3* db, sqlite3* fresh, const Drop& drop, int root, std::vector<std::string>& lost) {
  KeyRows keys;
  int rc = LoadKeys(db, keys);
  if (rc != SQLITE_DONE) {
    return rc;
  }
  for (const auto& [id, row] : keys) {
    if (id == drop.key) {
      continue;
    }
    Stmt insert(fresh, "INSERT OR REPLACE INTO keys(id, parent, name) VALUES(?1, ?2, ?3)");
    insert.Bind(1, id).Bind(3, row.second);
    if (id == kRootKeyId) {
      sqlite3_bind_null(insert.Raw(), 2);
    } else {
      insert.Bind(2, row.first);
    }
    if ((rc = insert.Step()) != SQLITE_DONE) {
      return rc;
    }
  }
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> values;  // id, key
  {
    Stmt rows(db, "SELECT id, key FROM vals ORDER BY id");
    while ((rc = rows.Step()) == SQLITE_ROW) {
      values.emplace_back(rows.Int(0), rows.Int(1));
    }
  }
  if (rc != SQLITE_DONE) {
    return rc;
  }
  for (const auto& [id, key] : values) {
    if (id == drop.value || key == drop.key) {
      continue;
    }
    Stmt read(db, "SELECT key, name, type, data FROM vals WHERE id = ?1");
    read.Bind(1, id);
    if ((rc = read.Step()) != SQLITE_ROW) {
      if ((rc & 0xFF) != SQLITE_CORRUPT) {
        return rc;
      }
      const std::string path = KeyPath(keys, key);
      lost.push_back("the value \"" + NameOf(db, id) + "\" of " + RootName(root) + (path.empty() ? "" : "\\" + path));
      continue;
    }
    const std::string_view data = read.Blob(3);
    Stmt insert(fresh, "INSERT INTO vals(id, key, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
    insert.Bind(1, id).Bind(2, read.Int(0)).Bind(3, read.Text(1)).Bind(4, read.Int(2));
    insert.BindBlob(5, data.data(), static_cast<DWORD>(data.size()));
    if ((rc = insert.Step()) != SQLITE_DONE) {
      return rc;
    }
  }
  // New rows get numbers past every row there was, as they did in the old file.
  Stmt sequence(db, "SELECT name, seq FROM sqlite_sequence");
  while ((rc = sequence.Step()) == SQLITE_ROW) {
    Stmt set(fresh, "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
    set.Bind(1, sequence.Text(0)).Bind(2, sequence.Int(1));
    Stmt add(fresh, "INSERT INTO sqlite_sequence(name, seq) SELECT ?1, ?2 "
                    "WHERE NOT EXISTS(SELECT 1 FROM sqlite_sequence WHERE name = ?1)");
    add.Bind(1, sequence.Text(0)).Bind(2, sequence.Int(1));
    if ((rc = set.Step()) != SQLITE_DONE || (rc = add.Step()) != SQLITE_DONE) {
      return rc;
    }
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A write failed on a damaged part of the database's file, which SQLite cannot free (a value's
// data whose chain of pages is broken): the database is rebuilt from every row that can still be
// read, but for `drop`. The rows are copied into a new file beside it (with the old one's owner
// and mode) in one transaction, and the new file is renamed over the old one while this
// connection holds the old one's write lock: no other process writes in between, and the others
// open the new file at their next call. Rows keep their numbers, so open keys stay valid. Values
// whose data cannot be read are left out, each named on stderr. The connection is opened anew.
LONG Rebuild(Access& a, const Drop& drop) {
  Database& d = a.File();
  sqlite3* db = a.Db();
  if (const int rc = Exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    return MapError(rc, true);
  }
  struct stat st {};
  if (::stat(d.path.c_str(), &st) != 0 || !SameFile(st, d)) {
    Exec(db, "ROLLBACK");  // Rebuilt by another process meanwhile.
    a.Reconnect();
    return ERROR_BUSY;
  }
  std::string temp = d.path + ".new-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    const LONG status = FileError(errno, ERROR_CANTWRITE);
    Exec(db, "ROLLBACK");
    return status;
  }
  const bool owned = ::fchown(fd, st.st_uid, st.st_gid) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0;
  ::close(fd);
  std::vector<std::string> lost;
  int rc = owned ? SQLITE_OK : SQLITE_PERM;
  sqlite3* fresh = nullptr;
  if (rc == SQLITE_OK && (rc = sqlite3_open_v2(temp.c_str(), &fresh, SQLITE_OPEN_READWRITE, nullptr)) == SQLITE_OK &&
      (rc = Exec(fresh, "BEGIN IMMEDIATE")) == SQLITE_OK && (rc = Exec(fresh, kSchema)) == SQLITE_OK &&
      (rc = CopyRows(db, fresh, drop, a.Root(), lost)) == SQLITE_OK) {
    rc = Exec(fresh, "COMMIT");
  }
  StatementCache::Close(fresh);
  int error = 0;
  if (rc == SQLITE_OK) {
    if (const int file = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC); file >= 0) {
      ::fsync(file);
      ::close(file);
    }
    if (::rename(temp.c_str(), d.path.c_str()) != 0) {
      error = errno;
    } else if (const int dir = ::open(DirectoryOf(d.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  Exec(db, "ROLLBACK");
  if (rc != SQLITE_OK || error != 0) {
    ::unlink(temp.c_str());
    return error != 0 ? FileError(error, ERROR_CANTWRITE) : MapError(rc, true);
  }
  for (const std::string& what : lost) {
    std::fprintf(stderr, "The settings store %s was rebuilt without %s: its data could not be read\n",
                 d.path.c_str(), what.c_str());
  }
  return a.Reconnect();
}

// The row id of the value `name` of the key row `key`; 0 when there is none.
sqlite3_int64 ValueId(sqlite3* db, sqlite3_int64 key, const std::string& name) {
  Stmt q(db, "SELECT id FROM vals WHERE key = ?1 AND name = ?2");
  q.Bind(1, key).Bind(2, name);
  return q.Step() == SQLITE_ROW ? q.Int(0) : 0;
}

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

// One write of the value `name` of `key` in a transaction of its own: `step` runs its statement on
// the store and gives SQLite's code, `done` what the write returns once it ran. Where the value's
// old data lies on a damaged part of the file, the store is rebuilt without the value; with
// `writeAgain` the write is then made once more (a delete is done by the rebuild itself, unless
// the value could not even be found).
template <typename Step, typename Done>
LONG WriteValueMending(Access& a, HKEY key, const std::string& name, bool writeAgain, Step step, Done done) {
  for (bool mended = false;; mended = true) {
    WriteScope w(a);
    if (w.Begun() != ERROR_SUCCESS) {
      return w.Begun();
    }
    if (const LONG status = CheckKey(a.Db(), key->id); status != ERROR_SUCCESS) {
      return status;
    }
    const int rc = step(a.Db());
    if (rc == SQLITE_DONE) {
      return done(w);
    }
    if (mended || !w.MayMend(rc)) {
      return MapError(rc, true);
    }
    const sqlite3_int64 id = ValueId(a.Db(), key->id, name);
    w.Rollback();
    if (const LONG status = Rebuild(a, Drop{id, 0}); status != ERROR_SUCCESS || (!writeAgain && id != 0)) {
      return status;
    }
  }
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

// The values of the database whose data cannot be read (the path of their key below the root,
// their name); false when the keys or the list of values cannot be read either.
bool FindUnreadableValues(sqlite3* db, std::vector<std::pair<std::string, std::string>>& found) {
  KeyRows keys;
  if (LoadKeys(db, keys) != SQLITE_DONE) {
    return false;
  }
  Stmt rows(db, "SELECT id, key FROM vals ORDER BY id");
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    Stmt data(db, "SELECT data FROM vals WHERE id = ?1");
    data.Bind(1, rows.Int(0));
    if (data.Step() != SQLITE_ROW) {
      found.emplace_back(KeyPath(keys, rows.Int(1)), NameOf(db, rows.Int(0)));
    }
  }
  return rc == SQLITE_DONE;
}

// What DeleteKeyRow gives when a value's data could not be freed.
constexpr LONG kDamaged = -1;

// Deletes the key row `id` and its values when it has no subkeys (ERROR_ACCESS_DENIED when it
// has some); kDamaged when a value's data could not be freed.
LONG DeleteKeyRow(sqlite3* db, sqlite3_int64 id) {
  Stmt info(db,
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
  Stmt values(db, "DELETE FROM vals WHERE key = ?1");
  values.Bind(1, id);
  Stmt row(db, "DELETE FROM keys WHERE id = ?1");
  row.Bind(1, id);
  if ((rc = values.Step()) != SQLITE_DONE || (rc = row.Step()) != SQLITE_DONE) {
    return (rc & 0xFF) == SQLITE_CORRUPT ? kDamaged : MapError(rc, true);
  }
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
  bool readable = true;
  {
    // The quick check reads every page: a truncated file or a garbage one fails here.
    Stmt check(db, "PRAGMA quick_check(1)");
    const int rc = check.Step();
    if (rc != SQLITE_ROW) {
      why = sqlite3_errmsg(db);
      readable = false;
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
    readable = false;
  }
  if (!why.empty()) {
    std::vector<std::pair<std::string, std::string>> values;  // key, value name
    if (readable && FindUnreadableValues(db, values) && !values.empty()) {
      // Damage in a value's data alone: deleting the value (or writing it anew) mends the store.
      std::string named;
      for (const auto& [key, name] : values) {
        named += std::string(named.empty() ? "" : "; ") + "the value \"" + name + "\" of HKEY_LOCAL_MACHINE" +
                 (key.empty() ? "" : "\\" + key) + " cannot be read, \"qvreg delete 'HKLM" +
                 (key.empty() ? "" : "\\" + key) + "' /v '" + name + "'\" removes it and mends the store";
      }
      why += " (" + named + ")";
    } else if (readable) {
      why += " (\"qvreg export HKLM FILE\" saves what can still be read; move " + path +
             " aside, and \"qvreg import FILE\" writes it into a new store)";
    } else {
      why += " (move " + path + " aside, and \"qvreg import FILE\" writes a saved export into a new store)";
    }
  }
  StatementCache::Close(db);
  return why;
}

std::string RegErrorCause(HKEY key, LONG error) {
  std::string what;
  switch (error) {
    case ERROR_DISK_FULL:
      what = std::strerror(ENOSPC);
      break;
    case ERROR_ACCESS_DENIED:
      what = "access denied";
      break;
    case ERROR_BADDB:
      what = "it holds no settings store, or cannot be read as one";
      break;
    case ERROR_CANTREAD:
    case ERROR_CANTWRITE:
      what = "its file is damaged there, or the disk failed";
      break;
    case ERROR_BUSY:
      what = "another process holds it";
      break;
    default:
      what = "error " + std::to_string(error);
      break;
  }
  const bool machine = key == nullptr || key->root == 0;
  return what + " (" + (machine ? RegistryMachineDatabasePath() : RegistryUserDatabasePath()) + ")";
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
  if (!a.Connected()) {
    // No store there, and none could be made: why (a full disk, a folder this process may not
    // write) is the answer.
    return a.Status() == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : a.Status();
  }
  if (!MayWrite(root, a)) {
    return ERROR_ACCESS_DENIED;
  }
  WriteScope w(a);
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
  const std::string valueName = name == nullptr ? "" : name;
  // The old data may lie where the file is damaged: the store is rebuilt without it, then written.
  return WriteValueMending(
      a, key, valueName, true,
      [&](sqlite3* db) {
        Stmt upsert(db,
                    "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
        upsert.Bind(1, key->id).Bind(2, valueName).Bind(3, type).BindBlob(4, data, size);
        return upsert.Step();
      },
      [](WriteScope& w) { return w.Commit(); });
}

LONG RegDeleteValue(HKEY key, const char* name) {
  if (key == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  Access a(key);
  if (!MayWrite(key, a)) {
    return a.Connected() ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  const std::string valueName = name == nullptr ? "" : name;
  // Its data may lie where the file is damaged and cannot be freed: the store is rebuilt without it.
  return WriteValueMending(
      a, key, valueName, false,
      [&](sqlite3* db) {
        Stmt del(db, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
        del.Bind(1, key->id).Bind(2, valueName);
        return del.Step();
      },
      [&](WriteScope& w) { return sqlite3_changes(a.Db()) == 0 ? ERROR_FILE_NOT_FOUND : w.Commit(); });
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
  {
    WriteScope w(a);
    if (w.Begun() != ERROR_SUCCESS) {
      return w.Begun();
    }
    const LONG status = DeleteKeyRow(a.Db(), id);
    if (status == ERROR_SUCCESS) {
      return w.Commit();
    }
    if (status != kDamaged || !w.MayMend(SQLITE_CORRUPT)) {
      return status == kDamaged ? ERROR_CANTWRITE : status;
    }
  }
  // One of its values lies where the file is damaged: the store is rebuilt without the key.
  return Rebuild(a, Drop{0, id});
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
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (const LONG status = Connect(key->root, d, true); status != ERROR_SUCCESS || !d.writable || !key->write) {
      m_status = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : status;
    } else if (const int rc = Exec(d.db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
      m_status = MapError(rc, true);
    } else if (!StillCurrent(d) && attempt < 3) {
      Exec(d.db, "ROLLBACK");  // Rebuilt by another process while this one waited: written there.
      continue;
    } else {
      m_status = ERROR_SUCCESS;
      m_open = true;
      return;
    }
    break;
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
