#include "sqlite.hpp"

#include <vyrn/core/text.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <utility>

namespace vyrn::history::detail {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

Database Database::open(std::string_view path, int flags) {
  if (auto nul = path.find('\0'); nul != std::string_view::npos) {
    throw SqliteError(fmt::format("database path holds a NUL byte at position {}", nul));
  }
  const std::string c_path(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(c_path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError(std::move(message));
  }
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

std::optional<std::string> Database::write_refusal() {
  try {
    std::int64_t version = 0;
    {
      Statement read = prepare("PRAGMA user_version");
      if (read.step()) version = read.int64(0);
    }
    execute_batch("BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(version) +
                  "; ROLLBACK");
    return std::nullopt;
  } catch (const SqliteError& e) {
    const bool refused = (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_READONLY;
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (refused) return std::string(e.what());
    return std::nullopt;
  }
}

void Database::set_extended_result_codes(bool on) {
  if (sqlite3_extended_result_codes(db_, on ? 1 : 0) != SQLITE_OK) throw_last_error();
}

void Database::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) throw_last_error();
}

void Database::throw_last_error() const { throw SqliteError(sqlite3_errmsg(db_)); }

void Database::execute_batch(std::string_view sql) {
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &stmt, &tail) != SQLITE_OK) {
      throw_last_error();
    }
    rest = tail;
    if (stmt == nullptr) continue;  // only white space or a comment was left
    Statement(db_, stmt).run();
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    throw_last_error();
  }
  if (stmt == nullptr) throw SqliteError("the statement text holds no statement");
  return Statement(db_, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db_));
}

void Statement::bind(int index, std::string_view text) {
  check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
}

void Statement::bind_nullable(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    check_bind(sqlite3_bind_null(stmt_, index));
  }
}

void Statement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}

bool Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: throw SqliteError(sqlite3_errmsg(db_));
  }
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::throw_wrong_type(int column, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  throw SqliteError(fmt::format("column {} ({}) holds {} where {} is required", column,
                                name != nullptr ? name : "?",
                                storage_class_name(sqlite3_column_type(stmt_, column)),
                                expected));
}

std::string Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) throw_wrong_type(column, "TEXT");
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string value(bytes != nullptr ? bytes : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!is_valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, column);
    throw SqliteError(fmt::format("column {} ({}) holds text that is not valid UTF-8", column,
                                  name != nullptr ? name : "?"));
  }
  return value;
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) throw_wrong_type(column, "INTEGER");
  return sqlite3_column_int64(stmt_, column);
}

}  // namespace vyrn::history::detail
