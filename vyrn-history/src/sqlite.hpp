#pragma once
// A thin RAII layer over libsqlite3: one connection, prepared statements, bound
// parameters, and strictly typed column reading. Nothing here is thread-safe; a
// connection and its statements belong to one thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vyrn::history::detail {

// A failure of this layer; what() is SQLite's own message for what SQLite reports.
class SqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Statement;

class Database {
 public:
  // Opens a database file (or, for the text ":memory:", a private in-memory database)
  // with sqlite3_open_v2 flags. A path that holds a NUL byte is refused, never cut
  // short at it.
  static Database open(std::string_view path, int flags);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // SQLite's message when it will not write the main database (a write-protected file,
  // or a folder where the journal beside the file cannot be made), found by a write made
  // and rolled back at once; nothing otherwise. Other failures are left to the statements
  // that follow, which report them in their own way.
  std::optional<std::string> write_refusal();

  void set_extended_result_codes(bool on);
  void set_busy_timeout(int milliseconds);

  // Runs each statement of the text in turn; the first failure ends the batch.
  void execute_batch(std::string_view sql);
  Statement prepare(std::string_view sql);

  [[noreturn]] void throw_last_error() const;

 private:
  explicit Database(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. An absent optional binds NULL.
  void bind(int index, std::string_view text);
  void bind_nullable(int index, const std::optional<std::string>& text);
  void bind(int index, std::int64_t value);

  // Advances to the next row: true when there is one, false when the statement is done.
  bool step();
  // Steps until the statement is done, ignoring any rows.
  void run();

  // Columns are numbered from 0. Reading is strict: a value of another storage class
  // (NULL included, except for optional text) or text that is not UTF-8 is an error.
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t int64(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  void check_bind(int rc) const;
  [[noreturn]] void throw_wrong_type(int column, const char* expected) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace vyrn::history::detail
