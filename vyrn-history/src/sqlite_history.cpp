#include <vyrn/history/sqlite_history.hpp>

#include "connection.hpp"
#include "sqlite.hpp"

#include <vyrn/core/time.hpp>

#include <array>
#include <string_view>

namespace vyrn::history {

namespace {

using detail::Database;

// The schema of a new database. SQLite keeps this text as the table's definition, so
// its layout is part of the file format.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS memory_history (\n"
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
    "                );\n"
    "                CREATE INDEX IF NOT EXISTS idx_history_memory_id ON memory_history(memory_id);";
static_assert(kSchema.size() == 612);

struct ColumnMigration {
  std::string_view column;
  std::string_view statement;
};

// Columns that tables made by older versions lack, added in this order.
constexpr std::array<ColumnMigration, 4> kMigrations{{
    {"updated_at", "ALTER TABLE memory_history ADD COLUMN updated_at TEXT"},
    {"is_deleted", "ALTER TABLE memory_history ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0"},
    {"actor_id", "ALTER TABLE memory_history ADD COLUMN actor_id TEXT"},
    {"role", "ALTER TABLE memory_history ADD COLUMN role TEXT"},
}};

constexpr std::string_view kInsert =
    "INSERT INTO memory_history (\n"
    "                        id, memory_id, old_value, new_value, action, created_at, updated_at, "
    "is_deleted, actor_id, role\n"
    "                     ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Rows written within the same second (equal in both time keys) keep the order in
// which they were written.
constexpr std::string_view kSelectHistory =
    "SELECT id, memory_id, old_value, new_value, action, created_at, updated_at, is_deleted, "
    "actor_id, role\n"
    "                     FROM memory_history\n"
    "                     WHERE memory_id = ?1\n"
    "                     ORDER BY created_at ASC, COALESCE(updated_at, created_at) ASC, rowid ASC";

constexpr std::string_view kReset = "DELETE FROM memory_history";

void add_column_if_missing(Database& db, const ColumnMigration& migration) {
  auto table_info = db.prepare("PRAGMA table_info(memory_history)");
  while (table_info.step()) {
    if (table_info.text(1) == migration.column) return;
  }
  db.prepare(migration.statement).run();
}

void create_schema(Database& db) {
  db.execute_batch(kSchema);
  for (const auto& migration : kMigrations) add_column_if_missing(db, migration);
}

// Identifiers written by other programs may be malformed; those read as the nil UUID.
Uuid lenient_uuid(const std::string& text) { return Uuid::parse(text).value_or(Uuid{}); }

// Only the three words of a change are recognised; anything else, "NONE" included,
// is no change.
MemoryAction lenient_action(const std::string& text) {
  auto action = memory_action_from_text(text);
  return action.value_or(MemoryAction::none);
}

MemoryEvent new_event(Uuid memory_id, std::optional<std::string> old_value,
                      std::optional<std::string> new_value, MemoryAction action,
                      HistoryExtra extra) {
  MemoryEvent event;
  event.id = new_memory_id();
  event.memory_id = memory_id;
  event.old_value = std::move(old_value);
  event.new_value = std::move(new_value);
  event.action = action;
  if (extra.created_at) {
    event.created_at = std::move(*extra.created_at);
  } else {
    event.created_at = now_timestamp();
  }
  event.updated_at = std::move(extra.updated_at);
  event.is_deleted = extra.is_deleted;
  event.actor_id = std::move(extra.actor_id);
  event.role = std::move(extra.role);
  return event;
}

// The jobs of the operations. They are built outside the coroutine bodies: GCC 12
// mishandles non-trivial temporaries and captures inside coroutines.
auto insert_row(MemoryEvent event) {
  return [event = std::move(event)](Database& db) mutable {
    auto insert = db.prepare(kInsert);
    insert.bind(1, event.id.to_string());
    insert.bind(2, event.memory_id.to_string());
    insert.bind_nullable(3, event.old_value);
    insert.bind_nullable(4, event.new_value);
    insert.bind(5, to_string(event.action));
    insert.bind(6, event.created_at);
    insert.bind_nullable(7, event.updated_at);
    insert.bind(8, std::int64_t{event.is_deleted ? 1 : 0});
    insert.bind_nullable(9, event.actor_id);
    insert.bind_nullable(10, event.role);
    insert.run();
    return std::move(event);
  };
}

auto read_history(std::string memory_id) {
  return [memory_id = std::move(memory_id)](Database& db) {
    auto select = db.prepare(kSelectHistory);
    select.bind(1, memory_id);
    std::vector<MemoryEvent> events;
    while (select.step()) {
      events.push_back(MemoryEvent{
          .id = lenient_uuid(select.text(0)),
          .memory_id = lenient_uuid(select.text(1)),
          .old_value = select.optional_text(2),
          .new_value = select.optional_text(3),
          .action = lenient_action(select.text(4)),
          .created_at = select.text(5),
          .updated_at = select.optional_text(6),
          .is_deleted = select.int64(7) != 0,
          .actor_id = select.optional_text(8),
          .role = select.optional_text(9),
      });
    }
    return events;
  };
}

}  // namespace

SqliteHistory::SqliteHistory(std::unique_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

SqliteHistory::~SqliteHistory() = default;

boost::asio::awaitable<std::shared_ptr<SqliteHistory>> SqliteHistory::create(
    std::string db_path) {
  auto connection = co_await detail::Connection::open(std::move(db_path));
  co_await connection->call([](Database& db) { create_schema(db); });
  co_return std::shared_ptr<SqliteHistory>(new SqliteHistory(std::move(connection)));
}

boost::asio::awaitable<MemoryEvent> SqliteHistory::add(Uuid memory_id,
                                                       std::optional<std::string> old_value,
                                                       std::optional<std::string> new_value,
                                                       MemoryAction action, HistoryExtra extra) {
  auto work = insert_row(new_event(memory_id, std::move(old_value), std::move(new_value), action,
                                   std::move(extra)));
  MemoryEvent written = co_await connection_->call(std::move(work));
  co_return written;
}

boost::asio::awaitable<std::vector<MemoryEvent>> SqliteHistory::get_history(Uuid memory_id) {
  auto work = read_history(memory_id.to_string());
  std::vector<MemoryEvent> events = co_await connection_->call(std::move(work));
  co_return events;
}

boost::asio::awaitable<void> SqliteHistory::reset() {
  co_await connection_->call([](Database& db) { db.prepare(kReset).run(); });
}

}  // namespace vyrn::history
