#pragma once
// The one error type of the whole system.

#include <exception>
#include <string>
#include <string_view>

namespace vyrn {

// The thirteen kinds, in their declared order.
enum class ErrorKind {
  Llm,
  Embedding,
  VectorStore,
  HistoryDb,
  Config,
  Serialization,
  Http,
  Json,
  Sqlite,
  Reranker,
  GraphStore,
  NotFound,
  Other,
};

// The prefix a kind prints before its message ("LLM error: ", ..., "" for Other).
std::string_view error_prefix(ErrorKind kind) noexcept;

// An error carries its kind and the message built where the failure happened; the
// prefix is added only when it is printed (what() / to_string()).
class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message);

  ErrorKind kind() const noexcept { return kind_; }
  // The message alone, without the kind's prefix.
  const std::string& message() const noexcept { return message_; }
  // The printed form: prefix followed by the message.
  const std::string& to_string() const noexcept { return printed_; }
  const char* what() const noexcept override { return printed_.c_str(); }

  static Error llm(std::string m) { return {ErrorKind::Llm, std::move(m)}; }
  static Error embedding(std::string m) { return {ErrorKind::Embedding, std::move(m)}; }
  static Error vector_store(std::string m) { return {ErrorKind::VectorStore, std::move(m)}; }
  static Error history_db(std::string m) { return {ErrorKind::HistoryDb, std::move(m)}; }
  static Error config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
  static Error serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
  static Error http(std::string m) { return {ErrorKind::Http, std::move(m)}; }
  static Error json(std::string m) { return {ErrorKind::Json, std::move(m)}; }
  static Error sqlite(std::string m) { return {ErrorKind::Sqlite, std::move(m)}; }
  static Error reranker(std::string m) { return {ErrorKind::Reranker, std::move(m)}; }
  static Error graph_store(std::string m) { return {ErrorKind::GraphStore, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static Error other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

  // A failure that SQLite reports while opening a database: its own message text.
  static Error from_sqlite_error(std::string sqlite_message);

  // Failures of the history store's connection thread.
  enum class SqliteCall {
    ConnectionClosed,  // the thread ended, or ended without replying
    Close,             // closing the connection failed
    Failed,            // the work run on the connection failed
  };
  static Error from_sqlite_call_error(SqliteCall what, std::string_view sqlite_message = {});

 private:
  ErrorKind kind_;
  std::string message_;
  std::string printed_;
};

}  // namespace vyrn
