#pragma once
// What each scope reaches, as one table that both graph stores are held to: relations
// written under scopes with given, empty and absent ids, then each filter of the table
// through each scoped operation (searches, invalidation, rehearsal, delete_all) on a
// freshly written graph. The in-memory and the Neo4j store run it alike. They differ in
// one point only, which the table spells out per case: the Neo4j store stores an id that a
// write did not give as the empty text (the format its graphs have always had), so there a
// given empty id also reaches what was written without that id; the in-memory store keeps
// the two apart.

#include <vyrn/graph/graph_store.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vyrn::graph::scope_table {

using ScopeId = std::optional<std::string>;

struct ScopedWrite {
  std::string label;  // the relation written is "<label>.s has <label>.d"
  ScopeId user, agent, run;
};

// The graph of every case: one relation per scope, with entities of its own names.
inline const std::vector<ScopedWrite>& scoped_writes() {
  static const std::vector<ScopedWrite> writes = {
      {"u1", "u1", std::nullopt, std::nullopt},
      {"u2a", "u2", "a", std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},   // a user id given as the empty text
      {"allempty", "", "", ""},
      {"agent", std::nullopt, "a", std::nullopt},  // written without a user id
      {"run", std::nullopt, std::nullopt, "r"},
  };
  return writes;
}

struct ScopeCase {
  const char* name;
  ScopeId user, agent, run;
  std::set<std::string> reached;    // labels of the relations in the filter's scope
  std::set<std::string> on_neo4j;   // the same where an id written as absent reads as ''
};

// A given id, the empty text included, is matched exactly; an absent one matches
// everything. Never does a given id reach a relation written with another given id.
inline const std::vector<ScopeCase>& scope_cases() {
  const std::set<std::string> all = {"u1", "u2a", "empty", "allempty", "agent", "run"};
  static const std::vector<ScopeCase> cases = {
      {"no ids", std::nullopt, std::nullopt, std::nullopt, all, all},
      {"user ''", "", std::nullopt, std::nullopt,
       {"empty", "allempty"}, {"empty", "allempty", "agent", "run"}},
      {"user u1", "u1", std::nullopt, std::nullopt, {"u1"}, {"u1"}},
      {"user U1", "U1", std::nullopt, std::nullopt, {}, {}},
      {"agent a", std::nullopt, "a", std::nullopt, {"u2a", "agent"}, {"u2a", "agent"}},
      {"user '' agent a", "", "a", std::nullopt, {}, {"agent"}},
      {"all three ''", "", "", "", {"allempty"}, {"empty", "allempty"}},
      {"agent '' run ''", std::nullopt, "", "", {"allempty"}, {"u1", "empty", "allempty"}},
      {"user u2 agent ''", "u2", "", std::nullopt, {}, {}},
      {"run r", std::nullopt, std::nullopt, "r", {"run"}, {"run"}},
      {"run ''", std::nullopt, std::nullopt, "", {"allempty"},
       {"u1", "u2a", "empty", "allempty", "agent"}},
  };
  return cases;
}

struct ScopeObservation {
  std::string case_name;
  std::string operation;
  std::set<std::string> reached;
};

namespace scope_table_detail {

inline const std::vector<float> kVector{1, 0, 0};

inline MemoryFilter filter_of(const ScopeId& user, const ScopeId& agent, const ScopeId& run) {
  return new_scope_filter(user, agent, run);
}

inline std::string label_of(const std::string& source) {
  return source.substr(0, source.size() - 2);  // "<label>.s"
}

inline std::set<std::string> labels(const std::vector<RelationRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records) out.insert(label_of(r.source));
  return out;
}

inline std::set<std::string> all_labels() {
  std::set<std::string> out;
  for (const auto& w : scoped_writes()) out.insert(w.label);
  return out;
}

inline std::set<std::string> missing_from(const std::set<std::string>& present) {
  std::set<std::string> out;
  for (const auto& label : all_labels()) {
    if (!present.contains(label)) out.insert(label);
  }
  return out;
}

inline std::vector<RawRelation> all_triples() {
  std::vector<RawRelation> out;
  for (const auto& w : scoped_writes()) out.push_back({w.label + ".s", "has", w.label + ".d"});
  return out;
}

inline awaitable<void> write_graph(GraphStore& store) {
  co_await store.reset();
  for (const auto& w : scoped_writes()) {
    GraphEntity source;
    source.name = w.label + ".s";
    source.entity_type = "thing";
    source.embedding = kVector;
    source.created_at = "2024-01-01T00:00:00Z";
    GraphEntity destination;
    destination.name = w.label + ".d";
    destination.entity_type = "thing";
    destination.created_at = "2024-01-01T00:00:00Z";
    GraphEdge edge;
    edge.source = source.name;
    edge.relationship = "has";
    edge.destination = destination.name;
    edge.created_at = "2024-01-01T00:00:00Z";
    // (Lists built outside the co_await: GCC 12 cannot keep an initializer list's array
    // alive across a suspension.)
    const std::vector<GraphEdge> edges{edge};
    const std::vector<GraphEntity> entities{source, destination};
    co_await store.add_relations(edges, entities, filter_of(w.user, w.agent, w.run));
  }
}

}  // namespace scope_table_detail

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames once this
// coroutine is inlined into a test body (their operator new and delete do match).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Runs every case through every scoped operation and returns what each reached.
inline awaitable<std::vector<ScopeObservation>> observe_scope_table(GraphStore& store) {
  namespace d = scope_table_detail;
  const MemoryFilter everything = d::filter_of(std::nullopt, std::nullopt, std::nullopt);
  std::vector<ScopeObservation> seen;
  for (const ScopeCase& c : scope_cases()) {
    const MemoryFilter f = d::filter_of(c.user, c.agent, c.run);
    const std::vector<RawRelation> triples = d::all_triples();
    co_await d::write_graph(store);
    const auto found = co_await store.search("", f, 100);
    seen.push_back({c.name, "search", d::labels(found)});
    const auto near = co_await store.search_by_embedding(d::kVector, f, 0.0f, 100);
    seen.push_back({c.name, "search_by_embedding", d::labels(near)});

    co_await store.rehearse_relations(triples, f, "2024-05-01T00:00:00Z");
    std::set<std::string> rehearsed;
    const auto counted = co_await store.search_by_embedding(d::kVector, everything, 0.0f, 100);
    for (const auto& r : counted) {
      if (r.mentions == 2u) rehearsed.insert(d::label_of(r.source));
    }
    seen.push_back({c.name, "rehearse_relations", rehearsed});

    co_await store.invalidate_relations(triples, f);
    const auto valid = co_await store.search("", everything, 100);
    seen.push_back({c.name, "invalidate_relations", d::missing_from(d::labels(valid))});

    co_await d::write_graph(store);
    co_await store.delete_all(f);
    const auto left = co_await store.search("", everything, 100);
    seen.push_back({c.name, "delete_all", d::missing_from(d::labels(left))});
  }
  co_await store.reset();
  co_return seen;
}

#pragma GCC diagnostic pop

}  // namespace vyrn::graph::scope_table
