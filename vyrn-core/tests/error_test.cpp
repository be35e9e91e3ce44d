#include <vyrn/core/error.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace vyrn {
namespace {

TEST(Error, EveryKindPrintsWithItsPrefix) {
  struct Case {
    Error error;
    const char* printed;
  };
  const Case cases[] = {
      {Error::llm("m"), "LLM error: m"},
      {Error::embedding("m"), "Embedding error: m"},
      {Error::vector_store("m"), "Vector store error: m"},
      {Error::history_db("m"), "History DB error: m"},
      {Error::config("llm.model must not be empty"),
       "Configuration error: llm.model must not be empty"},
      {Error::serialization("m"), "Serialization error: m"},
      {Error::http("m"), "HTTP error: m"},
      {Error::json("m"), "JSON error: m"},
      {Error::sqlite("m"), "SQLite error: m"},
      {Error::reranker("m"), "Reranker error: m"},
      {Error::graph_store("m"), "Graph store error: m"},
      {Error::not_found("memory 0190a5b2-0000-7000-8000-000000000000"),
       "Not found: memory 0190a5b2-0000-7000-8000-000000000000"},
      {Error::other("x"), "x"},
      {Error::embedding(""), "Embedding error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.printed);
    EXPECT_STREQ(c.error.what(), c.printed);
  }
  // The message stays free of the prefix: Python's ValueError shows it alone.
  EXPECT_EQ(Error::config("llm.model must not be empty").message(),
            "llm.model must not be empty");
  EXPECT_EQ(static_cast<int>(ErrorKind::Other), 12);
}

TEST(Error, SqliteForms) {
  using C = Error::SqliteCall;
  EXPECT_EQ(Error::from_sqlite_call_error(C::ConnectionClosed).to_string(),
            "SQLite error: ConnectionClosed");
  EXPECT_EQ(Error::from_sqlite_call_error(C::Failed, "no such table: x").to_string(),
            "SQLite error: Error(\"no such table: x\")");
  EXPECT_EQ(Error::from_sqlite_call_error(C::Close, "database is locked").to_string(),
            "SQLite error: Close((Connection, \"database is locked\"))");
  const Error opened = Error::from_sqlite_error("unable to open database file");
  EXPECT_EQ(opened.kind(), ErrorKind::Sqlite);
  EXPECT_EQ(opened.to_string(), "SQLite error: unable to open database file");
}

TEST(Error, IsAMovableException) {
  static_assert(std::is_base_of_v<std::exception, Error>);
  static_assert(std::is_nothrow_move_constructible_v<Error>);
  try {
    throw Error::reranker("boom");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Reranker error: boom");
  }
}

}  // namespace
}  // namespace vyrn
