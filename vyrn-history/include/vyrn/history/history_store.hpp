#pragma once
// The history of memory changes: one row per add, update or removal of a memory.

#include <vyrn/core/types.hpp>
#include <vyrn/core/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vyrn::history {

// One history row.
struct MemoryEvent {
  Uuid id;
  Uuid memory_id;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  MemoryAction action = MemoryAction::none;
  std::string created_at;
  std::optional<std::string> updated_at;
  bool is_deleted = false;
  std::optional<std::string> actor_id;
  std::optional<std::string> role;

  friend bool operator==(const MemoryEvent&, const MemoryEvent&) = default;
};

// The optional attributes of a row handed to HistoryStore::add together with the change.
struct HistoryExtra {
  std::optional<std::string> created_at;  // absent: the current time
  std::optional<std::string> updated_at;
  std::optional<std::string> actor_id;
  std::optional<std::string> role;
  bool is_deleted = false;

  friend bool operator==(const HistoryExtra&, const HistoryExtra&) = default;
};

// The history interface. Failures are thrown as vyrn::Error.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // Writes one row with a new id and returns exactly what was written.
  virtual boost::asio::awaitable<MemoryEvent> add(Uuid memory_id,
                                                  std::optional<std::string> old_value,
                                                  std::optional<std::string> new_value,
                                                  MemoryAction action, HistoryExtra extra) = 0;

  // Every row of the memory, oldest first; an id without rows gives an empty list.
  virtual boost::asio::awaitable<std::vector<MemoryEvent>> get_history(Uuid memory_id) = 0;

  // Removes every row of every memory; the table stays.
  virtual boost::asio::awaitable<void> reset() = 0;
};

}  // namespace vyrn::history
