/*
 * Hands out prepared statements, keeping one per connection and SQL text in a process-wide map
 * under one mutex, so threads share it. Take lends the cached statement and marks it busy; while
 * it is lent, further Takes of the same text get fresh uncached ones. Give must receive the
 * `cached` flag Take reported: a cached statement is reset and freed for reuse, others are
 * finalized. Close finalizes a connection's cached statements before closing it.
 */
#include "platform/store/StatementCache.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace platform {

namespace {

struct Entry {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;
};

std::mutex g_lock;
std::unordered_map<sqlite3*, std::unordered_map<std::string, Entry>> g_cache;

}  // namespace

sqlite3_stmt* StatementCache::Take(sqlite3* db, const char* sql, int& rc, bool& cached) {
  cached = false;
  if (db != nullptr) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The lookup creates an empty entry on first sight, so a failed prepare leaves a null
    // statement and the next Take tries again.
    Entry& entry = g_cache[db][sql];
    if (entry.stmt != nullptr && !entry.busy) {
      entry.busy = true;
      cached = true;
      rc = SQLITE_OK;
      return entry.stmt;
    }
    if (entry.stmt == nullptr) {
      sqlite3_stmt* stmt = nullptr;
      rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        return nullptr;
      }
      entry = Entry{stmt, true};
      cached = true;
      return stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return stmt;
}

void StatementCache::Give(sqlite3_stmt* stmt, bool cached) {
  if (stmt == nullptr) return;
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::lock_guard<std::mutex> guard(g_lock);
  const auto conn = g_cache.find(sqlite3_db_handle(stmt));
  if (conn == g_cache.end()) return;
  for (auto& [sql, entry] : conn->second) {
    if (entry.stmt == stmt) {
      entry.busy = false;
      return;
    }
  }
}

void StatementCache::Close(sqlite3* db) {
  if (db == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto conn = g_cache.find(db);
    if (conn != g_cache.end()) {
      for (auto& [sql, entry] : conn->second) sqlite3_finalize(entry.stmt);
      g_cache.erase(conn);
    }
  }
  sqlite3_close(db);
}

}  // namespace platform
