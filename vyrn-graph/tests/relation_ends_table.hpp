#pragma once
// Relations that name an entity the call's entity list leaves out, as one table both graph
// stores are held to: such a relation is written like any other, the searches of its scope
// find it, and a delete_all of its scope takes it. Each case is written under a user id of
// its own, with names of its own; the first entity of a case carries kVector.

#include <vyrn/graph/graph_store.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vyrn::graph::relation_ends_table {

inline const std::vector<float> kVector{1, 0, 0};

struct EndsCase {
  const char* name;
  std::vector<RawRelation> relations;
  std::vector<std::string> entities;
  std::set<std::string> near;  // what an embedding search through kVector finds in scope
};

// Written first, under the user "other": its nodes are stored before the cases run.
inline const RawRelation kOtherScope{"g4", "likes", "h4"};

inline const std::vector<EndsCase>& ends_cases() {
  static const std::vector<EndsCase> cases = {
      {"destination left out", {{"a1", "knows", "c1"}}, {"a1", "b1"}, {"a1 knows c1"}},
      {"source left out", {{"d2", "knows", "a2"}}, {"a2"}, {"d2 knows a2"}},
      {"no entities at all", {{"e3", "knows", "f3"}}, {}, {}},
      {"left out, stored by another scope", {{"a4", "knows", "h4"}}, {"a4"}, {"a4 knows h4"}},
      {"beside a relation of two given ones",
       {{"a5", "knows", "b5"}, {"c5", "knows", "d5"}},
       {"a5", "b5"},
       {"a5 knows b5"}},
  };
  return cases;
}

inline MemoryFilter case_scope(const EndsCase& c) {
  return new_scope_filter(std::string(c.name), std::nullopt, std::nullopt);
}

inline std::string triple(const RawRelation& r) {
  return r.source + " " + r.relationship + " " + r.destination;
}

inline std::set<std::string> triples(const std::vector<RelationRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r.source + " " + r.relationship + " " + r.destination);
  return out;
}

struct EndsObservation {
  std::string case_name;
  std::set<std::string> found;     // text search of the scope
  std::set<std::string> near;      // embedding search of the scope through kVector
  std::set<std::string> left;      // text search of the scope after its delete_all
};

struct EndsObservations {
  std::vector<EndsObservation> cases;
  std::set<std::string> remaining;  // text search of every scope after all the deletes
};

namespace detail {

inline GraphEntity entity_of(const std::string& name, bool embedded) {
  GraphEntity e;
  e.name = name;
  e.entity_type = "thing";
  if (embedded) e.embedding = kVector;
  return e;
}

inline GraphEdge edge_of(const RawRelation& r) {
  GraphEdge e;
  e.source = r.source;
  e.relationship = r.relationship;
  e.destination = r.destination;
  return e;
}

}  // namespace detail

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames once this
// coroutine is inlined into a test body (their operator new and delete do match).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Writes every case, reads each scope, then deletes each scope and reads it again.
inline awaitable<EndsObservations> observe_ends_table(GraphStore& store) {
  co_await store.reset();
  {
    const std::vector<GraphEdge> edges{detail::edge_of(kOtherScope)};
    const std::vector<GraphEntity> entities{detail::entity_of(kOtherScope.source, false),
                                            detail::entity_of(kOtherScope.destination, false)};
    co_await store.add_relations(edges, entities,
                                 new_scope_filter(std::string("other"), std::nullopt,
                                                  std::nullopt));
  }
  for (const EndsCase& c : ends_cases()) {
    std::vector<GraphEdge> edges;
    for (const auto& r : c.relations) edges.push_back(detail::edge_of(r));
    std::vector<GraphEntity> entities;
    for (const auto& name : c.entities) entities.push_back(detail::entity_of(name, entities.empty()));
    co_await store.add_relations(edges, entities, case_scope(c));
  }
  EndsObservations seen;
  for (const EndsCase& c : ends_cases()) {
    EndsObservation o;
    o.case_name = c.name;
    o.found = triples(co_await store.search("", case_scope(c), 100));
    o.near = triples(co_await store.search_by_embedding(kVector, case_scope(c), 0.9f, 100));
    seen.cases.push_back(std::move(o));
  }
  for (std::size_t i = 0; i < ends_cases().size(); ++i) {
    co_await store.delete_all(case_scope(ends_cases()[i]));
    seen.cases[i].left = triples(co_await store.search("", case_scope(ends_cases()[i]), 100));
  }
  seen.remaining = triples(co_await store.search(
      "", new_scope_filter(std::nullopt, std::nullopt, std::nullopt), 100));
  co_return seen;
}

#pragma GCC diagnostic pop

// The checks both stores' tests make of the observations: every relation of a case is
// stored and found, an embedding search finds those of its embedded entity, and its
// scope's delete_all leaves nothing of it and takes nothing of the other scope.
inline void expect_ends_table(const EndsObservations& seen) {
  ASSERT_EQ(seen.cases.size(), ends_cases().size());
  for (std::size_t i = 0; i < seen.cases.size(); ++i) {
    const EndsCase& c = ends_cases()[i];
    std::set<std::string> written;
    for (const auto& r : c.relations) written.insert(triple(r));
    EXPECT_EQ(seen.cases[i].found, written) << c.name;
    EXPECT_EQ(seen.cases[i].near, c.near) << c.name;
    EXPECT_TRUE(seen.cases[i].left.empty()) << c.name;
  }
  EXPECT_EQ(seen.remaining, std::set<std::string>{triple(kOtherScope)});
}

}  // namespace vyrn::graph::relation_ends_table
