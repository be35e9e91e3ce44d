#include <vyrn/graph/flat.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/text.hpp>
#include <vyrn/vector/vector_index.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace vyrn::graph {
namespace {

// Publishing a write moves rows and fields into place; these moves must not throw.
static_assert(std::is_nothrow_move_constructible_v<FlatEntity>);
static_assert(std::is_nothrow_move_constructible_v<FlatRelation>);
static_assert(std::is_nothrow_move_assignable_v<std::optional<std::vector<float>>>);
static_assert(std::is_nothrow_move_assignable_v<std::optional<std::string>>);

constexpr const char* kEntityLockFault = "entity lock poisoned";
constexpr const char* kRelationLockFault = "relation lock poisoned";

// A write that fails while it holds a lock exclusively has changed nothing (it builds
// before it publishes); the failure reaches the caller as a graph store error.
template <class Body>
void exclusive_section(const char* fault_text, Body&& body) {
  try {
    body();
  } catch (const Error&) {
    throw;
  } catch (const std::exception&) {
    throw Error::graph_store(fault_text);
  }
}

// A read changes nothing; a failure while building its result is reported as such.
template <class Body>
auto shared_section(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error::graph_store(e.what());
  }
}

// An id the filter does not give matches any row; a given id, the empty text included,
// only rows that hold exactly that id (a row written without it fails).
bool id_matches(const std::optional<std::string>& row_id,
                const std::optional<std::string>& filter_id) {
  return !filter_id || (row_id && *row_id == *filter_id);
}

template <class Row>
bool row_in_scope(const Row& row, const MemoryFilter& filter) {
  return scope_matches(row.user_id, row.agent_id, row.run_id, filter);
}

template <class Row, class Triple>
bool same_triple(const Row& row, const Triple& t) {
  return row.source == t.source && row.relationship == t.relationship &&
         row.destination == t.destination;
}

RelationRecord to_record(const FlatRelation& row, std::optional<float> score) {
  return RelationRecord{row.source,   row.relationship,     row.destination, row.created_at,
                        row.last_accessed_at, score, row.mentions};
}

}  // namespace

bool scope_matches(const std::optional<std::string>& user_id,
                   const std::optional<std::string>& agent_id,
                   const std::optional<std::string>& run_id, const MemoryFilter& filter) {
  return id_matches(user_id, filter.user_id) && id_matches(agent_id, filter.agent_id) &&
         id_matches(run_id, filter.run_id);
}

void FlatGraphStore::write_entities(const std::vector<GraphEntity>& entities,
                                    const MemoryFilter& filter) {
  exclusive_section(kEntityLockFault, [&] {
    // What this call does to rows that already exist, gathered per row.
    struct Update {
      std::size_t row;
      std::uint32_t added = 0;
      std::optional<std::vector<float>> embedding;
      std::string entity_type;
    };
    std::vector<Update> updates;
    std::vector<FlatEntity> appended;

    for (const GraphEntity& entity : entities) {
      auto stored = std::find_if(entities_.begin(), entities_.end(), [&](const FlatEntity& row) {
        return row.name == entity.name && row_in_scope(row, filter);
      });
      if (stored != entities_.end()) {
        const auto index = static_cast<std::size_t>(stored - entities_.begin());
        auto update = std::find_if(updates.begin(), updates.end(),
                                   [&](const Update& u) { return u.row == index; });
        if (update == updates.end()) update = updates.insert(updates.end(), Update{index, 0, std::nullopt, {}});
        ++update->added;
        if (entity.embedding) update->embedding = entity.embedding;
        if (!entity.entity_type.empty()) update->entity_type = entity.entity_type;
        continue;
      }
      // Rows appended earlier in this call come after every stored row.
      auto fresh = std::find_if(appended.begin(), appended.end(), [&](const FlatEntity& row) {
        return row.name == entity.name && row_in_scope(row, filter);
      });
      if (fresh != appended.end()) {
        ++fresh->mentions;
        if (entity.embedding) fresh->embedding = entity.embedding;
        if (!entity.entity_type.empty()) fresh->entity_type = entity.entity_type;
        continue;
      }
      appended.push_back(FlatEntity{entity.name, entity.entity_type, entity.embedding,
                                    entity.created_at, filter.user_id, filter.agent_id,
                                    filter.run_id, 1});
    }
    entities_.reserve(entities_.size() + appended.size());

    // Publish: nothing below allocates or throws.
    for (Update& update : updates) {
      FlatEntity& row = entities_[update.row];
      row.mentions += update.added;
      if (update.embedding) row.embedding = std::move(update.embedding);
      if (!update.entity_type.empty()) row.entity_type = std::move(update.entity_type);
    }
    for (FlatEntity& row : appended) entities_.push_back(std::move(row));
  });
}

void FlatGraphStore::write_relations(const std::vector<GraphEdge>& relations,
                                     const MemoryFilter& filter) {
  exclusive_section(kRelationLockFault, [&] {
    std::vector<std::pair<std::size_t, std::uint32_t>> updates;  // row, added mentions
    std::vector<FlatRelation> appended;

    for (const GraphEdge& edge : relations) {
      const auto matches = [&](const FlatRelation& row) {
        return row.valid && same_triple(row, edge) && row_in_scope(row, filter);
      };
      auto stored = std::find_if(relations_.begin(), relations_.end(), matches);
      if (stored != relations_.end()) {
        const auto index = static_cast<std::size_t>(stored - relations_.begin());
        auto update = std::find_if(updates.begin(), updates.end(),
                                   [&](const auto& u) { return u.first == index; });
        if (update == updates.end()) update = updates.insert(updates.end(), {index, 0});
        ++update->second;
        continue;
      }
      auto fresh = std::find_if(appended.begin(), appended.end(), matches);
      if (fresh != appended.end()) {
        ++fresh->mentions;
        continue;
      }
      appended.push_back(FlatRelation{edge.source, edge.relationship, edge.destination,
                                      edge.created_at, edge.created_at, filter.user_id,
                                      filter.agent_id, filter.run_id, 1, true});
    }
    relations_.reserve(relations_.size() + appended.size());

    for (const auto& [row, added] : updates) relations_[row].mentions += added;
    for (FlatRelation& row : appended) relations_.push_back(std::move(row));
  });
}

awaitable<void> FlatGraphStore::add_entities(const std::vector<GraphEntity>& entities,
                                             const MemoryFilter& filter) {
  std::unique_lock lock(entity_mutex_);
  write_entities(entities, filter);
  co_return;
}

awaitable<void> FlatGraphStore::add_relations(const std::vector<GraphEdge>& relations,
                                              const std::vector<GraphEntity>& entities,
                                              const MemoryFilter& filter) {
  // The entity lock (first, as everywhere) is held until the relations are in: a
  // delete_all between the two writes would sweep the new entities as unnamed by any
  // relation and leave the relations without their ends.
  std::unique_lock entity_lock(entity_mutex_);
  write_entities(entities, filter);
  std::unique_lock relation_lock(relation_mutex_);
  write_relations(relations, filter);
  co_return;
}

awaitable<std::vector<RelationRecord>> FlatGraphStore::search(std::string query,
                                                              const MemoryFilter& filter,
                                                              std::size_t limit) {
  std::shared_lock lock(relation_mutex_);
  co_return shared_section([&] {
    std::vector<RelationRecord> found;
    if (limit == 0) return found;
    const std::string needle = to_lower(query);
    const auto contains = [&](const std::string& text) {
      return to_lower(text).find(needle) != std::string::npos;
    };
    for (const FlatRelation& row : relations_) {
      if (!row.valid || !row_in_scope(row, filter)) continue;
      if (contains(row.source) || contains(row.destination) || contains(row.relationship)) {
        found.push_back(to_record(row, std::nullopt));
        if (found.size() == limit) break;
      }
    }
    return found;
  });
}

awaitable<std::vector<RelationRecord>> FlatGraphStore::search_by_embedding(
    const std::vector<float>& embedding, const MemoryFilter& filter, float threshold,
    std::size_t limit) {
  std::shared_lock entity_lock(entity_mutex_);
  co_return shared_section([&] {
    std::vector<std::pair<std::string_view, float>> matches;  // entity name, similarity
    for (const FlatEntity& row : entities_) {
      if (!row.embedding || !row_in_scope(row, filter)) continue;
      const float sim = vector::cosine_similarity(*row.embedding, embedding);
      if (sim >= threshold) matches.emplace_back(row.name, sim);  // NaN never passes
    }
    std::vector<RelationRecord> found;
    if (matches.empty()) return found;

    std::shared_lock relation_lock(relation_mutex_);
    std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
    for (const auto& [name, sim] : matches) {
      for (const FlatRelation& row : relations_) {
        if (!row.valid || !row_in_scope(row, filter)) continue;
        if (row.source != name && row.destination != name) continue;
        if (!seen.emplace(row.source, row.relationship, row.destination).second) continue;
        found.push_back(to_record(row, sim));
      }
    }
    std::stable_sort(found.begin(), found.end(), [](const RelationRecord& a,
                                                    const RelationRecord& b) {
      return *a.score > *b.score;
    });
    if (found.size() > limit) found.resize(limit);
    return found;
    // The relation lock is released here, the entity lock when the body returns.
  });
}

awaitable<void> FlatGraphStore::invalidate_relations(const std::vector<RawRelation>& relations,
                                                     const MemoryFilter& filter) {
  std::unique_lock lock(relation_mutex_);
  // Clearing a flag cannot fail: no building step needed.
  for (FlatRelation& row : relations_) {
    if (!row_in_scope(row, filter)) continue;
    for (const RawRelation& triple : relations) {
      if (same_triple(row, triple)) row.valid = false;
    }
  }
  co_return;
}

awaitable<void> FlatGraphStore::rehearse_relations(const std::vector<RawRelation>& relations,
                                                   const MemoryFilter& filter,
                                                   std::string now) {
  std::unique_lock lock(relation_mutex_);
  exclusive_section(kRelationLockFault, [&] {
    struct Touch {
      std::size_t row;
      std::uint32_t added;
      std::string accessed_at;
    };
    std::vector<Touch> touches;
    for (std::size_t i = 0; i < relations_.size(); ++i) {
      const FlatRelation& row = relations_[i];
      if (!row.valid || !row_in_scope(row, filter)) continue;
      const auto added = static_cast<std::uint32_t>(std::count_if(
          relations.begin(), relations.end(),
          [&](const RawRelation& triple) { return same_triple(row, triple); }));
      if (added > 0) touches.push_back(Touch{i, added, now});
    }
    for (Touch& touch : touches) {
      relations_[touch.row].mentions += touch.added;
      relations_[touch.row].last_accessed_at = std::move(touch.accessed_at);
    }
  });
  co_return;
}

awaitable<void> FlatGraphStore::delete_all(const MemoryFilter& filter) {
  std::unique_lock entity_lock(entity_mutex_);
  std::unique_lock relation_lock(relation_mutex_);
  exclusive_section(kEntityLockFault, [&] {
    // Names still touched by a relation that stays, of any scope, valid or not.
    std::unordered_set<std::string_view> names;
    for (const FlatRelation& row : relations_) {
      if (row_in_scope(row, filter)) continue;
      names.insert(row.source);
      names.insert(row.destination);
    }
    std::vector<char> drop_entity(entities_.size(), 0);
    for (std::size_t i = 0; i < entities_.size(); ++i) {
      drop_entity[i] = names.contains(entities_[i].name) ? 0 : 1;
    }
    // Publish: removal by moves only; `names` is not read any more.
    std::erase_if(relations_, [&](const FlatRelation& row) { return row_in_scope(row, filter); });
    const FlatEntity* first = entities_.data();
    std::erase_if(entities_, [&](const FlatEntity& row) { return drop_entity[&row - first] != 0; });
  });
  co_return;
}

awaitable<void> FlatGraphStore::reset() {
  {
    std::unique_lock lock(relation_mutex_);
    relations_.clear();
  }
  {
    std::unique_lock lock(entity_mutex_);
    entities_.clear();
  }
  co_return;
}

std::vector<FlatEntity> FlatGraphStore::entities_snapshot() const {
  std::shared_lock lock(entity_mutex_);
  return entities_;
}

std::vector<FlatRelation> FlatGraphStore::relations_snapshot() const {
  std::shared_lock lock(relation_mutex_);
  return relations_;
}

}  // namespace vyrn::graph
