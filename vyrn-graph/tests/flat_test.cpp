#include <vyrn/graph/flat.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/vector/vector_index.hpp>

#include "relation_ends_table.hpp"
#include "run_sync.hpp"
#include "scope_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <span>
#include <thread>

namespace vyrn::graph {
namespace {

using testing::run_sync;
using ::testing::ElementsAre;

using Id = std::optional<std::string>;

MemoryFilter scope(Id user, Id agent = std::nullopt, Id run = std::nullopt) {
  return new_scope_filter(std::move(user), std::move(agent), std::move(run));
}

GraphEntity entity(std::string name, std::string type = "Person",
                   std::optional<std::vector<float>> embedding = std::nullopt) {
  GraphEntity e;
  e.name = std::move(name);
  e.entity_type = std::move(type);
  e.embedding = std::move(embedding);
  e.created_at = "2024-01-01T00:00:00Z";
  return e;
}

GraphEdge edge(std::string s, std::string r, std::string d,
               std::optional<std::string> created_at = "2024-01-01T00:00:00Z") {
  GraphEdge e;
  e.source = std::move(s);
  e.relationship = std::move(r);
  e.destination = std::move(d);
  e.created_at = std::move(created_at);
  return e;
}

std::string triple(const FlatRelation& r) {
  return r.source + " " + r.relationship + " " + r.destination;
}
std::string triple(const RelationRecord& r) {
  return r.source + " " + r.relationship + " " + r.destination;
}
template <class Rows>
std::vector<std::string> triples(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(triple(r));
  return out;
}

TEST(ScopeMatches, GivenAbsentAndEmptyIds) {
  struct Case {
    Id row_user, row_agent;
    MemoryFilter filter;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"u", std::nullopt, scope(std::nullopt), true},        // no ids: everything
      {std::nullopt, std::nullopt, scope(std::nullopt), true},
      {"u", std::nullopt, scope("u"), true},
      {"u", std::nullopt, scope("v"), false},
      {"u", std::nullopt, scope("U"), false},                 // bytes, not case
      {std::nullopt, std::nullopt, scope("u"), false},       // row lacks a given id
      {"u", std::nullopt, scope("u", "a"), false},
      {"u", "a", scope("u"), true},                          // absent filter id: any
      {"", std::nullopt, scope(""), true},                   // empty text is an id
      {std::nullopt, std::nullopt, scope(""), false},        // also the empty text
      {"u", std::nullopt, scope(""), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(scope_matches(c.row_user, c.row_agent, std::nullopt, c.filter), c.matches)
        << "case " << i;
  }
  EXPECT_FALSE(scope_matches("u", "a", "r1", scope("u", "a", "r2")));
}

// The table the Neo4j store is held to as well (with its own column where its stored
// format cannot tell an absent id from an empty one).
TEST(FlatGraphStore, EachScopedOperationReachesWhatTheScopeTableSays) {
  FlatGraphStore store;
  const auto seen = run_sync(scope_table::observe_scope_table(store));
  ASSERT_EQ(seen.size(), scope_table::scope_cases().size() * 5);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].reached, scope_table::scope_cases()[i / 5].reached)
        << seen[i].case_name << ", " << seen[i].operation;
  }
}

// The table the Neo4j store is held to as well: a relation whose endpoint the call's
// entities leave out is stored all the same.
TEST(FlatGraphStore, RelationsNamingEntitiesLeftOutAreStoredAsTheTableSays) {
  FlatGraphStore store;
  relation_ends_table::expect_ends_table(run_sync(relation_ends_table::observe_ends_table(store)));
}

TEST(FlatGraphStore, EntityUpsertsMatchFirstRowInScope) {
  FlatGraphStore store;
  run_sync(store.add_entities({entity("Alice")}, scope("u")));
  run_sync(store.add_entities({entity("Alice")}, scope("u")));
  run_sync(store.add_entities({entity("Alice")}, scope("v")));
  run_sync(store.add_entities({entity("Alice")}, scope("u", "a")));  // first row lacks agent
  run_sync(store.add_entities({entity("Alice")}, scope(std::nullopt)));  // first row in order
  run_sync(store.add_entities({entity("Alice")}, scope("")));        // empty id: new row

  const auto rows = store.entities_snapshot();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].user_id, "u");
  EXPECT_EQ(rows[0].agent_id, std::nullopt);
  EXPECT_EQ(rows[0].mentions, 3u);
  EXPECT_EQ(rows[1].user_id, "v");
  EXPECT_EQ(rows[1].mentions, 1u);
  EXPECT_EQ(rows[2].agent_id, "a");
  EXPECT_EQ(rows[3].user_id, "");
}

TEST(FlatGraphStore, EntityUpsertKeepsEmbeddingUnlessGivenAndReplacesType) {
  FlatGraphStore store;
  const auto f = scope("u");
  GraphEntity first = entity("Alice", "Person", std::vector<float>{1, 0});
  first.created_at = "first";
  run_sync(store.add_entities({first}, f));

  GraphEntity no_embedding = entity("Alice", "Concept");
  no_embedding.created_at = "second";
  run_sync(store.add_entities({no_embedding}, f));
  auto row = store.entities_snapshot().at(0);
  EXPECT_EQ(row.embedding, (std::vector<float>{1, 0}));
  EXPECT_EQ(row.entity_type, "Concept");
  EXPECT_EQ(row.created_at, "first");

  run_sync(store.add_entities({entity("Alice", "Other", std::vector<float>{0, 1})}, f));
  row = store.entities_snapshot().at(0);
  EXPECT_EQ(row.embedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(row.entity_type, "Other");
  EXPECT_EQ(row.mentions, 3u);

  // Without a type (a name only a relation gave): the stored type stays, stored or
  // written earlier in the same call.
  run_sync(store.add_entities({entity("Alice", "")}, f));
  run_sync(store.add_entities({entity("Bob", "Person"), entity("Bob", "")}, f));
  const auto rows = store.entities_snapshot();
  EXPECT_EQ(rows.at(0).entity_type, "Other");
  EXPECT_EQ(rows.at(0).mentions, 4u);
  EXPECT_EQ(rows.at(1).entity_type, "Person");
}

TEST(FlatGraphStore, NameRepeatedInOneCallGivesOneRow) {
  FlatGraphStore store;
  run_sync(store.add_entities({entity("Bob", "Person", std::vector<float>{1}),
                               entity("Bob", "Concept"), entity("Carol")},
                              scope("u")));
  const auto rows = store.entities_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Bob");
  EXPECT_EQ(rows[0].mentions, 2u);
  EXPECT_EQ(rows[0].entity_type, "Concept");
  EXPECT_EQ(rows[0].embedding, std::vector<float>{1});
  EXPECT_EQ(rows[1].name, "Carol");
}

TEST(FlatGraphStore, RelationUpsertsAndInvalidatedRows) {
  FlatGraphStore store;
  const auto f = scope("u");
  // Entities are written even with no relation, relations even without entities.
  run_sync(store.add_relations({}, {entity("alice")}, f));
  EXPECT_EQ(store.entities_snapshot().size(), 1u);
  run_sync(store.add_relations({edge("alice", "knows", "bob"), edge("alice", "knows", "bob")}, {}, f));
  auto rows = store.relations_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mentions, 2u);
  EXPECT_EQ(rows[0].last_accessed_at, rows[0].created_at);
  EXPECT_EQ(store.entities_snapshot().size(), 1u);  // bob is not an entity, still stored

  run_sync(store.invalidate_relations({{"alice", "knows", "bob"}}, f));
  run_sync(store.add_relations({edge("alice", "knows", "bob", "later")}, {}, f));
  rows = store.relations_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].valid);
  EXPECT_EQ(rows[0].mentions, 2u);
  EXPECT_TRUE(rows[1].valid);
  EXPECT_EQ(rows[1].mentions, 1u);
  EXPECT_EQ(rows[1].created_at, "later");
  EXPECT_EQ(rows[1].user_id, "u");
}

TEST(FlatGraphStore, InvalidateAndRehearse) {
  struct Case {
    const char* name;
    MemoryFilter filter;
    std::vector<RawRelation> rehearse;
    std::vector<RawRelation> invalidate_first;
    std::uint32_t mentions;
    bool valid;
    std::optional<std::string> accessed;
  };
  const RawRelation t{"alice", "knows", "bob"};
  const std::vector<Case> cases = {
      {"once", scope("u"), {t}, {}, 2, true, "now"},
      {"given twice counts twice", scope("u"), {t, t}, {}, 3, true, "now"},
      {"other triple", scope("u"), {{"alice", "knows", "carol"}}, {}, 1, true, "t0"},
      {"other scope", scope("v"), {t}, {}, 1, true, "t0"},
      {"no ids", scope(std::nullopt), {t}, {}, 2, true, "now"},
      {"invalidated first", scope("u"), {t}, {t}, 1, false, "t0"},
      {"invalidate in other scope", scope("u"), {t}, {}, 2, true, "now"},
  };
  for (const Case& c : cases) {
    FlatGraphStore store;
    run_sync(store.add_relations({edge("alice", "knows", "bob", "t0")}, {}, scope("u")));
    if (!c.invalidate_first.empty()) {
      run_sync(store.invalidate_relations(c.invalidate_first, scope("u")));
    } else if (std::string(c.name) == "invalidate in other scope") {
      run_sync(store.invalidate_relations({t}, scope("v")));
    }
    run_sync(store.rehearse_relations(c.rehearse, c.filter, "now"));
    const auto row = store.relations_snapshot().at(0);
    EXPECT_EQ(row.mentions, c.mentions) << c.name;
    EXPECT_EQ(row.valid, c.valid) << c.name;
    EXPECT_EQ(row.last_accessed_at, c.accessed) << c.name;
    EXPECT_EQ(row.created_at, "t0") << c.name;
  }
}

TEST(FlatGraphStore, TextSearch) {
  FlatGraphStore store;
  run_sync(store.add_relations({edge("alice", "knows", "bob"), edge("carol", "likes", "Alien films"),
                                edge("dave", "MET", "erin")},
                               {}, scope("u")));
  run_sync(store.add_relations({edge("alice", "hates", "x")}, {}, scope("v")));
  run_sync(store.invalidate_relations({{"dave", "MET", "erin"}}, scope("u")));

  EXPECT_THAT(triples(run_sync(store.search("ALI", scope("u"), 10))),
              ElementsAre("alice knows bob", "carol likes Alien films"));
  EXPECT_THAT(triples(run_sync(store.search("ALI", scope("u"), 1))), ElementsAre("alice knows bob"));
  EXPECT_TRUE(run_sync(store.search("ALI", scope("u"), 0)).empty());
  EXPECT_TRUE(run_sync(store.search("met", scope("u"), 10)).empty());  // invalid
  EXPECT_EQ(run_sync(store.search("", scope(std::nullopt), 10)).size(), 3u);
  const auto found = run_sync(store.search("KNOWS", scope("u"), 10));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].score, std::nullopt);
  EXPECT_EQ(found[0].mentions, 1u);
  EXPECT_EQ(found[0].created_at, "2024-01-01T00:00:00Z");
}

class EmbeddingSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // alice: similarity 1 with the query [1, 0]; bob: 1/sqrt(2); carol: 0.
    run_sync(store.add_entities({entity("bob", "Person", std::vector<float>{1, 1}),
                                 entity("alice", "Person", std::vector<float>{1, 0}),
                                 entity("carol", "Person", std::vector<float>{0, 1}),
                                 entity("dave")},  // no embedding: never matches
                                f));
    run_sync(store.add_entities({entity("erin", "Person", std::vector<float>{1, 0})}, scope("v")));
    run_sync(store.add_relations({edge("carol", "knows", "bob"), edge("alice", "knows", "bob"),
                                  edge("alice", "likes", "tea"), edge("carol", "likes", "alice"),
                                  edge("dave", "knows", "alice")},
                                 {}, f));
    run_sync(store.add_relations({edge("erin", "likes", "alice")}, {}, scope("v")));
  }
  FlatGraphStore store;
  MemoryFilter f = scope("u");
  const std::vector<float> query{1, 0};
};

TEST_F(EmbeddingSearch, ThresholdDedupeOrderAndTruncation) {
  const auto found = run_sync(store.search_by_embedding(query, f, 0.5f, 10));
  // bob comes first in store order, so the relations that touch both bob and alice carry
  // bob's similarity even though alice's is higher; sorting keeps ties in scan order.
  EXPECT_THAT(triples(found), ElementsAre("alice likes tea", "carol likes alice",
                                          "dave knows alice", "carol knows bob",
                                          "alice knows bob"));
  EXPECT_EQ(found[0].score, 1.0f);
  EXPECT_FLOAT_EQ(*found[3].score, 0.70710677f);
  EXPECT_FLOAT_EQ(*found[4].score, 0.70710677f);

  EXPECT_THAT(triples(run_sync(store.search_by_embedding(query, f, 0.5f, 2))),
              ElementsAre("alice likes tea", "carol likes alice"));
  EXPECT_TRUE(run_sync(store.search_by_embedding(query, f, 0.5f, 0)).empty());
  EXPECT_TRUE(run_sync(store.search_by_embedding(query, f, 1.5f, 10)).empty());
}

TEST_F(EmbeddingSearch, ThresholdIsInclusive) {
  // bob's own embedding as the query: his similarity is the highest, and a threshold of
  // exactly that value still keeps him; one step above it keeps nothing.
  const std::vector<float> bob{1, 1};
  const float sim = vector::cosine_similarity(bob, bob);
  EXPECT_THAT(triples(run_sync(store.search_by_embedding(bob, f, sim, 10))),
              ElementsAre("carol knows bob", "alice knows bob"));
  EXPECT_TRUE(run_sync(store.search_by_embedding(bob, f, std::nextafter(sim, 2.0f), 10)).empty());
  // carol's similarity with [1, 0] is 0: a threshold of 0 keeps her, adding nothing new.
  EXPECT_EQ(run_sync(store.search_by_embedding(query, f, 0.0f, 10)).size(), 5u);
}

TEST_F(EmbeddingSearch, InvalidAndOutOfScopeRowsAreSkipped) {
  run_sync(store.invalidate_relations({{"alice", "likes", "tea"}}, f));
  const auto found = run_sync(store.search_by_embedding(query, f, 0.9f, 10));
  EXPECT_THAT(triples(found), ElementsAre("alice knows bob", "carol likes alice", "dave knows alice"));
  // Under scope v only erin's entity and relation are visible.
  EXPECT_THAT(triples(run_sync(store.search_by_embedding(query, scope("v"), 0.9f, 10))),
              ElementsAre("erin likes alice"));
}

TEST(FlatGraphStore, DeleteAllSweepsOrphanedEntitiesOfAnyScope) {
  FlatGraphStore store;
  run_sync(store.add_relations({edge("alice", "knows", "bob")}, {entity("alice"), entity("bob")},
                               scope("a")));
  run_sync(store.add_relations({edge("carol", "knows", "alice")},
                               {entity("carol"), entity("alice"), entity("lonely")}, scope("b")));
  run_sync(store.invalidate_relations({{"carol", "knows", "alice"}}, scope("b")));

  run_sync(store.delete_all(scope("a")));
  EXPECT_THAT(triples(store.relations_snapshot()), ElementsAre("carol knows alice"));
  std::vector<std::string> names;
  for (const auto& e : store.entities_snapshot()) names.push_back(e.name + "/" + *e.user_id);
  // alice of scope a stays: the invalid relation of scope b still names her.
  EXPECT_THAT(names, ElementsAre("alice/a", "carol/b", "alice/b"));

  run_sync(store.delete_all(scope(std::nullopt)));
  EXPECT_TRUE(store.relations_snapshot().empty());
  EXPECT_TRUE(store.entities_snapshot().empty());
}

// Adds of their own scopes beside delete_all calls of a scope that holds nothing: the
// sweep of entities that no relation names must never catch an add between writing its
// entities and its relations, which would leave its relation without its two ends.
TEST(FlatGraphStore, DeleteAllNeverSweepsTheEntitiesOfAnAddInProgress) {
  FlatGraphStore store;
  constexpr int kAdders = 4;
  constexpr int kAdds = 400;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kAdders; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kAdds; ++i) {
        const std::string tag = std::to_string(w) + "." + std::to_string(i);
        run_sync(store.add_relations({edge("s" + tag, "knows", "d" + tag)},
                                     {entity("s" + tag), entity("d" + tag)}, scope(tag)));
      }
    });
  }
  std::thread sweeper([&] {
    while (!stop.load()) run_sync(store.delete_all(scope("nobody")));
  });
  for (auto& t : threads) t.join();
  stop = true;
  sweeper.join();

  std::set<std::string> names;
  for (const auto& e : store.entities_snapshot()) names.insert(e.name);
  const auto relations = store.relations_snapshot();
  ASSERT_EQ(relations.size(), std::size_t{kAdders} * kAdds);
  int orphaned = 0;
  for (const auto& r : relations) {
    orphaned += !names.contains(r.source) || !names.contains(r.destination);
  }
  EXPECT_EQ(orphaned, 0);
  EXPECT_EQ(names.size(), 2u * kAdders * kAdds);
}

TEST(FlatGraphStore, ResetEmptiesBothLists) {
  FlatGraphStore store;
  run_sync(store.add_relations({edge("a", "r", "b")}, {entity("a")}, scope("u")));
  run_sync(store.reset());
  EXPECT_TRUE(store.relations_snapshot().empty());
  EXPECT_TRUE(store.entities_snapshot().empty());
}

// Readers and writers of both lists at once; run under TSan. The final counts show that
// no update was lost.
TEST(FlatGraphStore, ConcurrentReadersAndWriters) {
  FlatGraphStore store;
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  const auto f = scope("u");
  // Seeded first, so the orphan sweep of delete_all never removes alice or bob.
  run_sync(store.add_relations({edge("alice", "knows", "bob")}, {entity("alice"), entity("bob")}, f));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        run_sync(store.add_relations(
            {edge("alice", "knows", "bob"), edge("w" + std::to_string(w), "r", std::to_string(i))},
            {entity("alice", "Person", std::vector<float>{1, 0}), entity("bob")}, f));
        run_sync(store.rehearse_relations({{"alice", "knows", "bob"}}, f, "now"));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      while (!stop.load()) {
        run_sync(store.search_by_embedding({1, 0}, f, 0.5f, 5));
        run_sync(store.search("ali", f, 5));
        if (r == 0) run_sync(store.delete_all(scope("nobody")));  // both locks, exclusive
        if (r == 1) run_sync(store.invalidate_relations({{"x", "y", "z"}}, f));
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  const auto relations = store.relations_snapshot();
  ASSERT_EQ(relations.size(), 1u + kWriters * kRounds);
  EXPECT_EQ(relations[0].mentions, 1u + 2u * kWriters * kRounds);
  const auto entities = store.entities_snapshot();
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].mentions, 1u + kWriters * kRounds);
}

}  // namespace
}  // namespace vyrn::graph
