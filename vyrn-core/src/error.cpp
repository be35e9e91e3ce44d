#include <vyrn/core/error.hpp>

namespace vyrn {

std::string_view error_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Llm: return "LLM error: ";
    case ErrorKind::Embedding: return "Embedding error: ";
    case ErrorKind::VectorStore: return "Vector store error: ";
    case ErrorKind::HistoryDb: return "History DB error: ";
    case ErrorKind::Config: return "Configuration error: ";
    case ErrorKind::Serialization: return "Serialization error: ";
    case ErrorKind::Http: return "HTTP error: ";
    case ErrorKind::Json: return "JSON error: ";
    case ErrorKind::Sqlite: return "SQLite error: ";
    case ErrorKind::Reranker: return "Reranker error: ";
    case ErrorKind::GraphStore: return "Graph store error: ";
    case ErrorKind::NotFound: return "Not found: ";
    case ErrorKind::Other: return "";
  }
  return "";
}

Error::Error(ErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  printed_.reserve(error_prefix(kind_).size() + message_.size());
  printed_.append(error_prefix(kind_));
  printed_.append(message_);
}

Error Error::from_sqlite_error(std::string sqlite_message) {
  return sqlite(std::move(sqlite_message));
}

Error Error::from_sqlite_call_error(SqliteCall what, std::string_view sqlite_message) {
  switch (what) {
    case SqliteCall::ConnectionClosed:
      return sqlite("ConnectionClosed");
    case SqliteCall::Close:
      return sqlite("Close((Connection, \"" + std::string(sqlite_message) + "\"))");
    case SqliteCall::Failed:
      break;
  }
  return sqlite("Error(\"" + std::string(sqlite_message) + "\")");
}

}  // namespace vyrn
