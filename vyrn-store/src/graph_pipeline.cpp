#include "graph_pipeline.hpp"

#include "search.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/text.hpp>
#include <vyrn/core/time.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/graph/bm25.hpp>
#include <vyrn/store/decay.hpp>
#include <vyrn/graph/extraction.hpp>
#include <vyrn/llm/llm.hpp>

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

namespace vyrn::store {
namespace {

constexpr const char* kTarget = "vyrn_store::graph_pipeline";
constexpr float kConflictThreshold = 0.5f;
constexpr std::size_t kConflictLimit = 50;
constexpr float kSearchThreshold = 0.5f;
constexpr std::size_t kSearchCandidatesPerName = 3;

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

using Triple = std::tuple<std::string, std::string, std::string>;

template <class Relation>
Triple triple_of(const Relation& r) {
  return {r.source, r.relationship, r.destination};
}

std::string trimmed(const std::string& text) { return std::string(trim_white_space(text)); }

// Names as the stores keep them: each trimmed of the blanks around it. An entity whose
// name is then empty is left out (a blank name would be embedded, which some embedding
// services refuse, failing the whole graph side), and so is a relation with an empty
// source, relationship or destination: an extracted one (GraphEdge) and a deletion
// (RawRelation) alike, as the stores hold trimmed names and match a deletion's texts
// exactly. Returns how many were left out.
std::size_t drop_blank_names(std::vector<graph::GraphEntity>& entities) {
  for (auto& e : entities) e.name = trimmed(e.name);
  return std::erase_if(entities, [](const graph::GraphEntity& e) { return e.name.empty(); });
}

template <class Relation>
std::size_t drop_blank_ends(std::vector<Relation>& relations) {
  for (auto& r : relations) {
    r.source = trimmed(r.source);
    r.relationship = trimmed(r.relationship);
    r.destination = trimmed(r.destination);
  }
  return std::erase_if(relations, [](const Relation& r) {
    return r.source.empty() || r.relationship.empty() || r.destination.empty();
  });
}

// The entities of a chat reply with their blank names left out (DEBUG with the count).
void keep_named_entities(std::vector<graph::GraphEntity>& entities) {
  if (const std::size_t dropped = drop_blank_names(entities); dropped > 0) {
    VYRN_DEBUG(kTarget, "graph: entities with a blank name left out", {"count", dropped});
  }
}

// A relation may name an entity that the entity reply left out: each such name is added
// to the entities once (with no type: the reply gave none), so that it is embedded and
// written with the others and the store holds every relation the add reports with both
// its ends.
void add_relation_ends(std::vector<graph::GraphEntity>& entities,
                       const std::vector<graph::GraphEdge>& relations) {
  std::set<std::string> known;
  for (const auto& e : entities) known.insert(e.name);
  for (const auto& relation : relations) {
    for (const std::string* name : {&relation.source, &relation.destination}) {
      if (!known.insert(*name).second) continue;
      graph::GraphEntity entity;
      entity.name = *name;
      entities.push_back(std::move(entity));
    }
  }
}

}  // namespace

std::vector<std::string> entity_names(const std::vector<graph::GraphEntity>& entities) {
  std::vector<std::string> names;
  names.reserve(entities.size());
  for (const auto& e : entities) names.push_back(e.name);
  return names;
}

std::vector<std::string> render_relation_lines(const std::vector<graph::RelationRecord>& records) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const auto& r : records) {
    lines.push_back(r.source + " -- " + r.relationship + " -- " + r.destination);
  }
  return lines;
}

std::vector<graph::GraphRelation> to_graph_relations(const std::vector<graph::GraphEdge>& edges) {
  std::vector<graph::GraphRelation> out;
  out.reserve(edges.size());
  for (const auto& e : edges) {
    out.push_back(graph::GraphRelation{e.source, e.relationship, e.destination, std::nullopt});
  }
  return out;
}

graph::awaitable<std::vector<graph::GraphRelation>> graph_pipeline(const GraphContext& graph,
                                                                   std::string text,
                                                                   MemoryFilter filter) {
  std::vector<graph::GraphEntity> entities =
      co_await graph::extract_entities(graph.llm, text, graph.custom_prompt);
  VYRN_DEBUG(kTarget, "graph: extracted entities", {"count", entities.size()});
  keep_named_entities(entities);
  if (entities.empty()) co_return std::vector<graph::GraphRelation>{};

  std::vector<graph::GraphEdge> relations =
      co_await graph::extract_relations(graph.llm, text, entities, std::nullopt);
  VYRN_DEBUG(kTarget, "graph: extracted relations", {"count", relations.size()});
  if (const std::size_t dropped = drop_blank_ends(relations); dropped > 0) {
    VYRN_DEBUG(kTarget, "graph: relations with a blank end left out", {"count", dropped});
  }
  const std::size_t extracted = entities.size();
  add_relation_ends(entities, relations);
  if (entities.size() > extracted) {
    VYRN_DEBUG(kTarget, "graph: entities named only by relations",
               {"count", entities.size() - extracted});
  }

  const std::vector<std::vector<float>> vectors =
      co_await graph.embedder->embed(entity_names(entities));

  // One time text for every record of the run. An embedder that returns fewer vectors
  // than names leaves the last entities without embedding and time.
  const std::string now = now_timestamp();
  const std::size_t embedded = std::min(entities.size(), vectors.size());
  for (std::size_t i = 0; i < embedded; ++i) {
    entities[i].embedding = vectors[i];
    entities[i].created_at = now;
  }
  for (auto& relation : relations) relation.created_at = now;

  co_await graph.store->add_relations(relations, entities, filter);

  // The stored relations around the entities just written, each triple once, with the
  // data of its first finding. The add's own relations (written or restated just now) are
  // the new information, not existing memories: they are never shown to the model as
  // candidates for deletion, and a deletion that names one anyway is dropped.
  std::set<Triple> own;
  for (const auto& relation : relations) own.insert(triple_of(relation));
  std::vector<graph::RelationRecord> existing;
  std::set<Triple> seen = own;
  for (const auto& vector : vectors) {
    std::vector<graph::RelationRecord> found;
    try {
      found = co_await graph.store->search_by_embedding(vector, filter, kConflictThreshold,
                                                        kConflictLimit);
    } catch (const Error&) {
      continue;  // this vector contributes nothing
    }
    for (auto& record : found) {
      if (!seen.insert(triple_of(record)).second) continue;
      existing.push_back(std::move(record));
    }
  }

  if (!existing.empty()) {
    std::vector<graph::RawRelation> deletions;
    std::optional<Error> failure;
    try {
      deletions = co_await graph::extract_deletions(
          graph.llm, join_lines(render_relation_lines(existing)), text);
    } catch (const Error& e) {
      failure = e;
    }
    if (failure) {
      VYRN_WARN(kTarget, "graph conflict detection failed", {"error", failure->to_string()});
    }
    // Trimmed first, so that a deletion of the add's own relation written with blanks is
    // recognised, and one of an older relation matches it.
    if (const std::size_t blank = drop_blank_ends(deletions); blank > 0) {
      VYRN_DEBUG(kTarget, "graph: deletions with a blank end left out", {"count", blank});
    }
    const std::size_t dropped =
        std::erase_if(deletions, [&](const auto& d) { return own.contains(triple_of(d)); });
    if (dropped > 0) {
      VYRN_DEBUG(kTarget, "graph: deletions of the add's own relations dropped",
                 {"count", dropped});
    }
    if (!deletions.empty()) {
      VYRN_DEBUG(kTarget, "graph: soft-deleting contradicted relations",
                 {"count", deletions.size()});
      co_await graph.store->invalidate_relations(deletions, filter);
    }
  }

  co_return to_graph_relations(relations);
}

graph::awaitable<std::vector<graph::RelationRecord>> graph_search(
    const GraphContext* graph, std::string query, MemoryFilter filter, std::size_t limit,
    std::optional<DecayConfig> decay) {
  if (graph == nullptr) co_return std::vector<graph::RelationRecord>{};

  std::vector<graph::GraphEntity> entities =
      co_await graph::extract_entities(graph->llm, query, graph->custom_prompt);
  keep_named_entities(entities);
  if (entities.empty()) co_return std::vector<graph::RelationRecord>{};
  VYRN_DEBUG(kTarget, "graph search: extracted entities from query", {"count", entities.size()});

  const std::vector<std::vector<float>> vectors =
      co_await graph->embedder->embed(entity_names(entities));

  // Each triple once, with the record of its first finding.
  std::vector<graph::RelationRecord> collected;
  std::set<Triple> seen;
  const std::size_t per_name = saturating_product(limit, kSearchCandidatesPerName);
  for (const auto& vector : vectors) {
    std::vector<graph::RelationRecord> found =
        co_await graph->store->search_by_embedding(vector, filter, kSearchThreshold, per_name);
    for (auto& record : found) {
      if (!seen.insert(triple_of(record)).second) continue;
      collected.push_back(std::move(record));
    }
  }
  if (collected.empty()) co_return std::vector<graph::RelationRecord>{};

  std::vector<graph::RelationRecord> ranked = graph::bm25_rerank(collected, query, limit);
  VYRN_DEBUG(kTarget, "graph search: BM25 reranked", {"count", ranked.size()});

  if (decay) {
    for (auto& record : ranked) {
      if (!record.score) continue;
      const double retention =
          decay_retention(relation_age_secs(record), record.mentions.value_or(0), *decay);
      *record.score = decayed_score(*record.score, retention);
    }
    sort_by_score(ranked);
    if (ranked.size() > limit) ranked.resize(limit);
  }
  co_return ranked;
}

}  // namespace vyrn::store
