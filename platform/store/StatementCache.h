// Prepared SQLite statements kept per connection and used again: the settings store runs the same
// dozen statements for every value it reads or writes, and preparing one costs more than running
// it (storing a list of a thousand printers runs some twenty-five thousand of them).
#pragma once

#include <sqlite3.h>

namespace platform {

class StatementCache {
 public:
  // The statement for `sql` on `db`, prepared now or taken from the cache (null with the error in
  // `rc`). A statement still in use elsewhere is not handed out twice: a second one is prepared,
  // and finalized again when it is given back.
  static sqlite3_stmt* Take(sqlite3* db, const char* sql, int& rc, bool& cached);
  // Gives a statement back: a cached one is reset for its next use, any other finalized.
  static void Give(sqlite3_stmt* stmt, bool cached);
  // Finalizes the connection's cached statements and closes it.
  static void Close(sqlite3* db);
};

}  // namespace platform
