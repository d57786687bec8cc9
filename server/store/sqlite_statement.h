#pragma once

// Statements over SQLite's C interface that finalise themselves, and the
// binding and reading of their columns, for the stores' units.

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Resets a statement when its use ends, however it ends.
class Use {
 public:
  explicit Use(const Statement& statement) : statement_(statement.get()) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator->() const { return statement_; }
  operator sqlite3_stmt*() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

inline void bindBlob(sqlite3_stmt* statement, int column, const void* data, std::size_t size) {
  sqlite3_bind_blob64(statement, column, data, size, SQLITE_TRANSIENT);
}

inline void bindText(sqlite3_stmt* statement, int column, std::string_view text) {
  sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

inline std::string columnBytes(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}
