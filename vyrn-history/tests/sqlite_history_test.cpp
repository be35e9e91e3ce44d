// The SQLite history store on real database files.

#include <vyrn/history/sqlite_history.hpp>

#include "sqlite.hpp"
#include "test_support.hpp"

#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace vyrn::history {
namespace {

namespace asio = boost::asio;
using detail::Database;
using testing::error_of;
using testing::run;
using testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using StorePtr = std::shared_ptr<SqliteHistory>;

const Uuid kMemory = *Uuid::parse("0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b");
const Uuid kOtherMemory = *Uuid::parse("0190a6b2-1c3d-7e4f-8a9b-ffffffffffff");

// What a fresh database's schema listing shows.
const std::string kTableSql =
    "CREATE TABLE memory_history (\n"
    "                    id TEXT PRIMARY KEY,\n"
    "                    memory_id TEXT NOT NULL,\n"
    "                    old_value TEXT,\n"
    "                    new_value TEXT,\n"
    "                    action TEXT NOT NULL,\n"
    "                    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),\n"
    "                    updated_at TEXT,\n"
    "                    is_deleted INTEGER NOT NULL DEFAULT 0,\n"
    "                    actor_id TEXT,\n"
    "                    role TEXT\n"
    "                )";
const std::string kIndexSql =
    "CREATE INDEX idx_history_memory_id ON memory_history(memory_id)";

HistoryExtra extra(std::optional<std::string> created_at, std::optional<std::string> updated_at = {},
                   std::optional<std::string> actor_id = {}, std::optional<std::string> role = {},
                   bool is_deleted = false) {
  return HistoryExtra{std::move(created_at), std::move(updated_at), std::move(actor_id),
                      std::move(role), is_deleted};
}

StorePtr open_store(const std::string& path) { return run(SqliteHistory::create(path)); }

MemoryEvent add(const StorePtr& store, Uuid memory, std::optional<std::string> old_value,
                std::optional<std::string> new_value, MemoryAction action,
                HistoryExtra extra = {}) {
  return run(store->add(memory, std::move(old_value), std::move(new_value), action,
                        std::move(extra)));
}

std::vector<MemoryEvent> history(const StorePtr& store, Uuid memory = kMemory) {
  return run(store->get_history(memory));
}

// A second connection of the test's own, for looking at and tampering with a file.
Database raw(const std::string& path) {
  return Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::vector<std::string> rows_of(Database& db, const std::string& query) {
  auto statement = db.prepare(query);
  std::vector<std::string> rows;
  while (statement.step()) rows.push_back(statement.optional_text(0).value_or("NULL"));
  return rows;
}

std::vector<std::string> schema_of(const std::string& path) {
  auto db = raw(path);
  return rows_of(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, name");
}

std::vector<std::string> columns_of(const std::string& path) {
  auto db = raw(path);
  return rows_of(db, "SELECT name FROM pragma_table_info('memory_history') ORDER BY cid");
}

class SqliteHistoryTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string db_path = dir.file("history.db");
};

TEST_F(SqliteHistoryTest, FreshFileGetsTheSchemaAndKeepsRowsAcrossReopen) {
  auto store = open_store(db_path);
  ASSERT_TRUE(std::filesystem::exists(db_path));
  EXPECT_THAT(schema_of(db_path), ElementsAre(kTableSql, kIndexSql));

  auto written = add(store, kMemory, std::nullopt, "likes tea", MemoryAction::add,
                     extra({}, {}, "alice", "user"));
  EXPECT_EQ(written.memory_id, kMemory);
  EXPECT_EQ(written.id.version(), 7u);
  EXPECT_EQ(written.action, MemoryAction::add);
  EXPECT_THAT(written.created_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(written.actor_id, "alice");
  EXPECT_EQ(written.role, "user");
  EXPECT_FALSE(written.updated_at);
  EXPECT_FALSE(written.is_deleted);
  store.reset();

  // Opening again changes nothing in the schema (no column is added twice) and the
  // row is still there, read back exactly as written.
  store = open_store(db_path);
  EXPECT_THAT(schema_of(db_path), ElementsAre(kTableSql, kIndexSql));
  EXPECT_THAT(history(store), ElementsAre(written));
}

TEST_F(SqliteHistoryTest, AddStoresWhatItIsGivenAndReturnsIt) {
  auto store = open_store(db_path);
  const std::vector<std::pair<MemoryAction, HistoryExtra>> cases = {
      {MemoryAction::add, extra("2020-01-01T00:00:00Z")},
      {MemoryAction::update, extra("2020-01-01T00:00:01Z", "2021-05-05T10:00:00Z")},
      {MemoryAction::remove, extra("2020-01-01T00:00:02Z", {}, {}, {}, true)},
      {MemoryAction::none, extra("yesterday-ish", {}, "", "assistant")},
  };
  std::vector<MemoryEvent> written;
  for (const auto& [action, extra] : cases) {
    auto event = add(store, kMemory, "old 'text'; DROP TABLE memory_history; --",
                     "new \"text\" ?1", action, extra);
    EXPECT_EQ(event.created_at, *extra.created_at);
    EXPECT_EQ(event.updated_at, extra.updated_at);
    EXPECT_EQ(event.is_deleted, extra.is_deleted);
    written.push_back(event);
  }
  // "yesterday-ish" sorts after the time texts, as a string.
  EXPECT_EQ(history(store), written);

  auto db = raw(db_path);
  EXPECT_THAT(rows_of(db, "SELECT action || '/' || is_deleted FROM memory_history ORDER BY rowid"),
              ElementsAre("ADD/0", "UPDATE/0", "DELETE/1", "NONE/0"));
  EXPECT_THAT(rows_of(db, "SELECT id FROM memory_history ORDER BY rowid LIMIT 1"),
              ElementsAre(written[0].id.to_string()));
}

TEST_F(SqliteHistoryTest, HistoryIsPerMemoryAndResetEmptiesEverything) {
  auto store = open_store(db_path);
  add(store, kMemory, std::nullopt, "a", MemoryAction::add);
  add(store, kOtherMemory, std::nullopt, "b", MemoryAction::add);
  EXPECT_EQ(history(store).size(), 1u);
  EXPECT_EQ(history(store, kOtherMemory).size(), 1u);
  EXPECT_TRUE(history(store, Uuid{}).empty());

  run(store->reset());
  EXPECT_TRUE(history(store).empty());
  EXPECT_TRUE(history(store, kOtherMemory).empty());
  EXPECT_THAT(schema_of(db_path), ElementsAre(kTableSql, kIndexSql));
  add(store, kMemory, std::nullopt, "c", MemoryAction::add);
  EXPECT_EQ(history(store).size(), 1u);
}

TEST_F(SqliteHistoryTest, OrdersByCreatedThenUpdatedThenWriteOrder) {
  auto store = open_store(db_path);
  auto write = [&](const char* label, std::optional<std::string> created,
                   std::optional<std::string> updated) {
    add(store, kMemory, std::nullopt, label, MemoryAction::add,
        extra(std::move(created), std::move(updated)));
  };
  write("late", "2024-01-01T00:00:05Z", std::nullopt);
  write("tie updated later", "2024-01-01T00:00:00Z", "2024-01-01T00:00:09Z");
  write("tie 1", "2024-01-01T00:00:00Z", std::nullopt);
  write("tie updated same second", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z");
  write("tie 3", "2024-01-01T00:00:00Z", std::nullopt);
  write("early", "2023-12-31T23:59:59Z", "2030-01-01T00:00:00Z");

  std::vector<std::string> order;
  for (const auto& event : history(store)) order.push_back(*event.new_value);
  EXPECT_THAT(order, ElementsAre("early", "tie 1", "tie updated same second", "tie 3",
                                 "tie updated later", "late"));
}

TEST_F(SqliteHistoryTest, LegacyTableGainsTheLaterColumnsInOrder) {
  {
    auto db = raw(db_path);
    db.execute_batch(
        "CREATE TABLE memory_history (id TEXT PRIMARY KEY, memory_id TEXT NOT NULL, "
        "old_value TEXT, new_value TEXT, action TEXT NOT NULL, created_at TEXT NOT NULL);"
        "INSERT INTO memory_history VALUES ('0190a6b2-0000-7000-8000-000000000001', "
        "'0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b', 'x', 'y', 'UPDATE', '2019-01-01T00:00:00Z');");
  }
  auto store = open_store(db_path);
  EXPECT_THAT(columns_of(db_path),
              ElementsAre("id", "memory_id", "old_value", "new_value", "action", "created_at",
                          "updated_at", "is_deleted", "actor_id", "role"));

  auto written = add(store, kMemory, "y", std::nullopt, MemoryAction::remove,
                     extra({}, {}, {}, "user", true));
  auto events = history(store);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, *Uuid::parse("0190a6b2-0000-7000-8000-000000000001"));
  EXPECT_EQ(events[0].action, MemoryAction::update);
  EXPECT_EQ(events[0].old_value, "x");
  EXPECT_FALSE(events[0].is_deleted);
  EXPECT_FALSE(events[0].updated_at);
  EXPECT_FALSE(events[0].actor_id);
  EXPECT_FALSE(events[0].role);
  EXPECT_EQ(events[1], written);
}

TEST_F(SqliteHistoryTest, ReadsForeignIdsAndActionsLeniently) {
  auto store = open_store(db_path);
  {
    auto db = raw(db_path);
    db.execute_batch(
        "INSERT INTO memory_history (id, memory_id, action, created_at) VALUES "
        "('not-a-uuid', '0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b', 'add', '2020-01-01T00:00:01Z'),"
        "('{0190A6B2-1C3D-7E4F-8A9B-0C1D2E3F4A5B}', '0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b', "
        "'MERGE', '2020-01-01T00:00:02Z'),"
        "('urn:uuid:0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b', '0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b', "
        "'DELETE', '2020-01-01T00:00:03Z'),"
        "('0190a6b21c3d7e4f8a9b0c1d2e3f4a5b', '0190a6b2-1c3d-7e4f-8a9b-0c1d2e3f4a5b', "
        "'NONE', '2020-01-01T00:00:04Z');");
  }
  auto events = history(store);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].id.is_nil());
  EXPECT_EQ(events[1].id, kMemory);
  EXPECT_EQ(events[2].id, kMemory);
  EXPECT_EQ(events[3].id, kMemory);
  std::vector<MemoryAction> actions;
  for (const auto& event : events) actions.push_back(event.action);
  EXPECT_THAT(actions, ElementsAre(MemoryAction::none, MemoryAction::none, MemoryAction::remove,
                                   MemoryAction::none));
}

TEST_F(SqliteHistoryTest, AValueOfTheWrongTypeFailsTheWholeRead) {
  // A table written by another program, without the NOT NULL rules.
  {
    auto db = raw(db_path);
    db.execute_batch(
        "CREATE TABLE memory_history (id, memory_id, old_value, new_value, action, created_at, "
        "updated_at, is_deleted, actor_id, role)");
  }
  auto store = open_store(db_path);
  const std::string memory = "'" + kMemory.to_string() + "'";
  struct Case {
    std::string values;  // the ten columns of one bad row
    std::string error;
  };
  const std::vector<Case> cases = {
      {"'a', " + memory + ", NULL, NULL, 'ADD', NULL, NULL, 0, NULL, NULL",
       "SQLite error: Error(\"column 5 (created_at) holds NULL where TEXT is required\")"},
      {"'a', " + memory + ", NULL, NULL, 'ADD', 'now', NULL, 'yes', NULL, NULL",
       "SQLite error: Error(\"column 7 (is_deleted) holds TEXT where INTEGER is required\")"},
      {"'a', " + memory + ", NULL, NULL, 'ADD', 'now', NULL, 1.0, NULL, NULL",
       "SQLite error: Error(\"column 7 (is_deleted) holds REAL where INTEGER is required\")"},
      {"42, " + memory + ", NULL, NULL, 'ADD', 'now', NULL, 0, NULL, NULL",
       "SQLite error: Error(\"column 0 (id) holds INTEGER where TEXT is required\")"},
      {"'a', " + memory + ", X'00', NULL, 'ADD', 'now', NULL, 0, NULL, NULL",
       "SQLite error: Error(\"column 2 (old_value) holds BLOB where TEXT is required\")"},
      {"'a', " + memory + ", NULL, NULL, 'ADD', 'now', NULL, 0, CAST(X'FF41' AS TEXT), NULL",
       "SQLite error: Error(\"column 8 (actor_id) holds text that is not valid UTF-8\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    run(store->reset());
    add(store, kMemory, std::nullopt, "good row", MemoryAction::add,
        extra("2000-01-01T00:00:00Z"));
    {
      auto db = raw(db_path);
      db.execute_batch("INSERT INTO memory_history VALUES (" + c.values + ")");
    }
    EXPECT_EQ(error_of(store->get_history(kMemory)), c.error);
  }
}

TEST_F(SqliteHistoryTest, OpeningFailuresAreSqliteErrors) {
  std::ofstream(dir.file("notes.txt")) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.file("missing/history.db"), "SQLite error: unable to open database file"},
      {dir.file("notes.txt"), "SQLite error: Error(\"file is not a database\")"},
      {dir.file("a.db") + std::string(1, '\0') + "tail",
       "SQLite error: database path holds a NUL byte at position " +
           std::to_string(dir.file("a.db").size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(SqliteHistory::create(c.path)), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.db")));  // never cut short at the NUL
  EXPECT_EQ(std::filesystem::file_size(dir.file("notes.txt")), 4096u);
}

// What the open probe (a program of its own) prints for `path`: "opened" or the error.
// Root is not bound by file modes, so as root the probe runs as the user nobody; the
// probe is copied into `dir` first, where that user can run it. `skipped` tells why the
// probe could not run as another user.
struct ProbeRun {
  std::string output;
  std::string skipped;
};

ProbeRun run_open_probe(const ScratchDir& dir, const std::string& path) {
  namespace fs = std::filesystem;
  const std::string probe = dir.file("open_probe");
  fs::copy_file(VYRN_HISTORY_OPEN_PROBE, probe, fs::copy_options::overwrite_existing);
  fs::permissions(probe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const bool drop = geteuid() == 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (drop) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return {"", "there is no user 'nobody' to run the probe as"};
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {"", "no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(out[1], 1);
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(77);
    execl(probe.c_str(), probe.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(78);
  }
  close(out[1]);
  std::string output;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, std::size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    return {"", "could not switch to the user nobody (no privilege to drop here)"};
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  return {output, ""};
}

// SQLite would open a write-protected file read-only without complaint, and the first
// write would fail only after the memory had been stored in the vector index.
TEST_F(SqliteHistoryTest, AWriteProtectedDatabaseIsRefusedAtOpening) {
  namespace fs = std::filesystem;
  add(open_store(db_path), kMemory, std::nullopt, "kept", MemoryAction::add);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  fs::permissions(db_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto size_before = fs::file_size(db_path);
  // A folder the probe's user may write into, for the writable control case.
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);

  const ProbeRun refused = run_open_probe(dir, db_path);
  if (!refused.skipped.empty()) GTEST_SKIP() << refused.skipped;
  EXPECT_EQ(refused.output, "SQLite error: attempt to write a readonly database");
  EXPECT_EQ(run_open_probe(dir, (open_dir / "fresh.db").string()).output, "opened");

  EXPECT_EQ(fs::file_size(db_path), size_before);
  EXPECT_FALSE(fs::exists(db_path + "-journal"));
  fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(history(open_store(db_path)).size(), 1u);
}

// A file that may be written in a folder that may not: SQLite cannot create the journal
// beside it, so every write would fail, again after the memory had been stored.
TEST_F(SqliteHistoryTest, AWritableFileInAWriteProtectedFolderIsRefusedAtOpening) {
  namespace fs = std::filesystem;
  const fs::path folder = dir.path() / "locked";
  fs::create_directory(folder);
  const std::string path = (folder / "history.db").string();
  add(open_store(path), kMemory, std::nullopt, "kept", MemoryAction::add);
  const auto read_all = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const auto search_all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(dir.path(), fs::perms::owner_all | read_all | search_all);
  fs::permissions(path, read_all | fs::perms::owner_write | fs::perms::group_write |
                            fs::perms::others_write);
  fs::permissions(folder, read_all | search_all);
  const auto size_before = fs::file_size(path);

  const ProbeRun refused = run_open_probe(dir, path);
  fs::permissions(folder, fs::perms::owner_all);
  if (!refused.skipped.empty()) GTEST_SKIP() << refused.skipped;
  EXPECT_EQ(refused.output, "SQLite error: attempt to write a readonly database");
  EXPECT_EQ(fs::file_size(path), size_before);
  EXPECT_EQ(history(open_store(path)).size(), 1u);
}

TEST_F(SqliteHistoryTest, InMemoryDatabasesArePrivateAndOnlyTheExactNameIsOne) {
  auto first = open_store(":memory:");
  auto second = open_store(":memory:");
  add(first, kMemory, std::nullopt, "only in the first", MemoryAction::add);
  EXPECT_EQ(history(first).size(), 1u);
  EXPECT_TRUE(history(second).empty());
  first.reset();
  EXPECT_TRUE(history(open_store(":memory:")).empty());

  // The empty path is SQLite's private temporary database: also one per store.
  auto temporary = open_store("");
  add(temporary, kMemory, std::nullopt, "temporary", MemoryAction::add);
  EXPECT_EQ(history(temporary).size(), 1u);
  EXPECT_TRUE(history(open_store("")).empty());

  // Any other spelling is a file name, relative to the working directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto store = open_store(":MEMORY:");
    add(store, kMemory, std::nullopt, "on disk", MemoryAction::add);
  }
  EXPECT_EQ(history(open_store(":MEMORY:")).size(), 1u);
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ":MEMORY:"));
}

TEST_F(SqliteHistoryTest, AFailingInsertWritesNothingAndTheStoreStaysUsable) {
  auto store = open_store(db_path);
  {
    auto db = raw(db_path);
    db.execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON memory_history "
        "WHEN NEW.new_value = 'refused' BEGIN SELECT RAISE(ABORT, 'history is read-only'); END;");
  }
  EXPECT_EQ(error_of(store->add(kMemory, std::nullopt, "refused", MemoryAction::add, {})),
            "SQLite error: Error(\"history is read-only\")");
  EXPECT_TRUE(history(store).empty());
  add(store, kMemory, std::nullopt, "accepted", MemoryAction::add);
  EXPECT_EQ(history(store).size(), 1u);
}

TEST_F(SqliteHistoryTest, ConcurrentCallersAllGetTheirRowsWritten) {
  auto store = open_store(db_path);
  asio::thread_pool pool(4);
  std::atomic<int> failures{0};
  auto writer = [&](int n) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      auto event = co_await store->add(kMemory, std::nullopt, std::to_string(n * 100 + i),
                                       MemoryAction::add, {});
      // Each caller sees its own row as soon as its add has returned.
      auto events = co_await store->get_history(kMemory);
      if (std::find(events.begin(), events.end(), event) == events.end()) ++failures;
    }
  };
  for (int n = 0; n < 8; ++n) asio::co_spawn(pool, writer(n), asio::detached);
  pool.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(history(store).size(), 80u);
}

// The engine's way of calling: operations on the runtime's traced strands.
TEST_F(SqliteHistoryTest, ServesOperationsOfTheRuntimeInTheirSpans) {
  auto subscriber = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(subscriber);
  Runtime runtime(2);
  auto store = runtime.block_on(SqliteHistory::create(db_path));
  auto operation = [&]() -> awaitable<std::size_t> {
    auto span = VYRN_INFO_SPAN("vyrn_history::tests", "operation");
    auto entered = span.enter();
    co_await store->add(kMemory, std::nullopt, "a", MemoryAction::add, {});
    EXPECT_TRUE(Runtime::on_runtime_thread());
    EXPECT_EQ(tracing::Span::current().id(), span.id());
    auto events = co_await store->get_history(kMemory);
    co_return events.size();
  };
  EXPECT_EQ(runtime.block_on(operation()), 1u);
}

// Another connection holds an exclusive lock on the file. The add waits on the
// connection thread while the single runtime thread goes on to release the lock.
TEST_F(SqliteHistoryTest, ABusyDatabaseIsWaitedForWithinTheTimeOut) {
  auto store = open_store(db_path);
  auto locker = raw(db_path);
  locker.execute_batch("BEGIN EXCLUSIVE");

  asio::io_context io;
  bool added = false;
  bool added_before_release = false;
  auto writer = [&]() -> asio::awaitable<void> {
    co_await store->add(kMemory, std::nullopt, "after the lock", MemoryAction::add, {});
    added = true;
  };
  auto releaser = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(300));
    co_await timer.async_wait(asio::use_awaitable);
    added_before_release = added;
    locker.execute_batch("COMMIT");
  };
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, releaser(), asio::detached);
  io.run();

  EXPECT_FALSE(added_before_release);
  EXPECT_TRUE(added);
  EXPECT_EQ(history(store).size(), 1u);
}

TEST_F(SqliteHistoryTest, ABusyDatabasePastTheTimeOutFailsTheStatement) {
  auto store = open_store(db_path);
  {
    auto locker = raw(db_path);
    locker.execute_batch("BEGIN EXCLUSIVE");
    EXPECT_EQ(error_of(store->add(kMemory, std::nullopt, "blocked", MemoryAction::add, {})),
              "SQLite error: Error(\"database is locked\")");
  }
  EXPECT_TRUE(history(store).empty());
}

}  // namespace
}  // namespace vyrn::history
