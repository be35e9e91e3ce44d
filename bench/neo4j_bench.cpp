// Neo4jGraphStore through our Bolt client against a running server: relation upserts and
// embedding searches one at a time, then searches from 32 tasks at once against the same
// searches one at a time. Prints one JSON object.
//
//   vyrn_neo4j_bench <bolt url> <user> <password> [runtime threads [database]]
//
// With --delete-all first: delete_all of one small scope (a few relations and an entity
// no relation links) in a graph of <entities> other entities, each linked; the median
// time of several runs.
//
//   vyrn_neo4j_bench --delete-all <bolt url> <user> <password> [entities]
//
// With --sweep first: delete_all where its sweep has many entities to take, against the
// same deletes as plain statements (the scope's relationships, then every entity without a
// relationship, each in one transaction) on the same graph: a scope of 1,000 and of 10,000
// relations (two entities of its own each) beside one other user's relation, and 20,000
// and 70,000 entities without relationships (a graph written before); the median of
// <runs> runs of each (3 unless given).
//
//   vyrn_neo4j_bench --sweep <bolt url> <user> <password> [runs]

#include <vyrn/core/runtime.hpp>
#include <vyrn/graph/neo4j.hpp>

#include "bolt/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <vector>

using namespace vyrn;
using namespace vyrn::graph;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntities = 200;
constexpr int kDims = 128;
constexpr int kUpserts = 1000;
constexpr int kSearches = 1000;
constexpr int kConcurrent = 32;
constexpr int kConcurrentSearches = 640;
constexpr int kWarmUp = 200;
constexpr int kRoundTrips = 2000;

std::vector<float> vector_for(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDims);
  for (float& x : v) x = n(rng);
  return v;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kDeleteAllRuns = 7;

// Runs `statement` for $first..$last over 0..n-1, 10,000 at a time: the writes of a large
// graph, each statement one transaction of a size the server handles at ease.
vyrn::awaitable<void> run_in_batches(std::shared_ptr<bolt::Client> client, const char* statement,
                                     std::int64_t n) {
  constexpr std::int64_t kBatch = 10'000;
  for (std::int64_t first = 0; first < n; first += kBatch) {
    bolt::Map parameters{{"first", first}, {"last", std::min(n, first + kBatch) - 1}};
    co_await client->run(statement, std::move(parameters));
  }
}

int delete_all_bench(int argc, char** argv) {
  const std::int64_t total = argc > 5 ? std::stoll(argv[5]) : 100'000;
  Runtime rt(4);
  auto store = rt.block_on(Neo4jGraphStore::connect(argv[2], argv[3], argv[4], std::nullopt));
  rt.block_on(store->reset());
  // The large graph, written directly: entities in pairs, each pair linked, under 1,000
  // users of their own.
  rt.block_on(run_in_batches(
      store->client(),
      "UNWIND range($first, $last, 2) AS i WITH i, 'bulk' + toString(i % 1000) AS user "
      "CREATE (a:Entity {name: 'bulk' + toString(i), entity_type: 'thing', user_id: user, "
      "agent_id: '', run_id: '', created_at: timestamp(), mentions: 1})-[:RELATES "
      "{relationship: 'next', user_id: user, agent_id: '', run_id: '', created_at: "
      "timestamp(), mentions: 1, valid: true}]->(b:Entity {name: 'bulk' + toString(i + 1), "
      "entity_type: 'thing', user_id: user, agent_id: '', run_id: '', created_at: "
      "timestamp(), mentions: 1})",
      total));

  const MemoryFilter small = new_scope_filter(std::string("small"), std::nullopt, std::nullopt);
  std::vector<GraphEntity> entities;
  std::vector<GraphEdge> edges;
  for (int i = 0; i < 6; ++i) {
    GraphEntity e;
    e.name = "small" + std::to_string(i);
    e.entity_type = "thing";
    entities.push_back(e);
  }
  for (int i = 0; i < 5; ++i) {  // small5 is linked by no relation
    GraphEdge edge;
    edge.source = "small" + std::to_string(i);
    edge.relationship = "knows";
    edge.destination = i == 4 ? "bulk0" : "small" + std::to_string(i + 1);
    edges.push_back(edge);
  }
  std::vector<double> runs;
  for (int r = 0; r < kDeleteAllRuns; ++r) {
    rt.block_on(store->add_relations(edges, entities, small));
    const auto start = Clock::now();
    rt.block_on(store->delete_all(small));
    runs.push_back(seconds_since(start) * 1000);
  }
  std::sort(runs.begin(), runs.end());
  std::printf("{\"entities\": %lld, \"delete_all_ms\": %.3f, \"runs_ms\": [",
              static_cast<long long>(total), runs[runs.size() / 2]);
  for (std::size_t i = 0; i < runs.size(); ++i) std::printf(i ? ", %.3f" : "%.3f", runs[i]);
  std::printf("]}\n");
  rt.block_on(store->reset());
  return 0;
}

// The graph of one sweep case, written directly: `relations` relations of the user "big"
// (two entities of their own each) and one of the user "other", or `bare` entities
// without relationships.
vyrn::awaitable<void> fill_sweep_case(std::shared_ptr<bolt::Client> client, std::int64_t relations,
                                      std::int64_t bare) {
  co_await run_in_batches(
      client,
      "UNWIND range($first, $last) AS i CREATE (:Entity {name: 'big' + toString(i), "
      "entity_type: 'thing', user_id: 'big', agent_id: '', run_id: '', mentions: 1})-[:RELATES "
      "{relationship: 'knows', user_id: 'big', agent_id: '', run_id: '', mentions: 1, valid: "
      "true}]->(:Entity {name: 'big' + toString(i) + 'd', entity_type: 'thing', user_id: "
      "'big', agent_id: '', run_id: '', mentions: 1})",
      relations);
  if (relations > 0) {
    co_await client->run(
        "CREATE (:Entity {name: 'other', user_id: 'other', agent_id: '', run_id: '', mentions: "
        "1})-[:RELATES {relationship: 'knows', user_id: 'other', agent_id: '', run_id: '', "
        "mentions: 1, valid: true}]->(:Entity {name: 'otherd', user_id: 'other', agent_id: '', "
        "run_id: '', mentions: 1})",
        bolt::Map{});
  }
  co_await run_in_batches(
      client,
      "UNWIND range($first, $last) AS i CREATE (:Entity {name: 'bare' + toString(i), "
      "entity_type: 'thing', user_id: 'old', agent_id: '', run_id: '', mentions: 1})",
      bare);
}

// The same deletes as plain statements: the scope's relationships, then every entity
// without a relationship, each statement one transaction.
vyrn::awaitable<void> plain_delete(std::shared_ptr<bolt::Client> client) {
  co_await client->run("MATCH ()-[r:RELATES]->() WHERE r.user_id = 'big' DELETE r", bolt::Map{});
  co_await client->run("MATCH (e:Entity) WHERE NOT (e)--() DELETE e", bolt::Map{});
}

double median_ms(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

int sweep_bench(int argc, char** argv) {
  const int runs = argc > 5 ? std::stoi(argv[5]) : 3;
  Runtime rt(4);
  auto store = rt.block_on(Neo4jGraphStore::connect(argv[2], argv[3], argv[4], std::nullopt));
  const MemoryFilter big = new_scope_filter(std::string("big"), std::nullopt, std::nullopt);
  const MemoryFilter nobody = new_scope_filter(std::string("nobody"), std::nullopt, std::nullopt);
  const struct {
    const char* name;
    std::int64_t relations;
    std::int64_t bare;
  } cases[] = {{"scope_1000_relations", 1'000, 0},
               {"scope_10000_relations", 10'000, 0},
               {"bare_20000_entities", 0, 20'000},
               {"bare_70000_entities", 0, 70'000}};
  std::printf("{");
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const auto& sweep = cases[c];
    std::vector<double> ours;
    std::vector<double> plain;
    for (int r = 0; r < runs; ++r) {
      // Alternating, so that neither side always finds the server warmer.
      for (int side = 0; side < 2; ++side) {
        const bool plain_side = (side + r) % 2 == 1;
        rt.block_on(store->reset());
        rt.block_on(fill_sweep_case(store->client(), sweep.relations, sweep.bare));
        const auto start = Clock::now();
        if (plain_side) {
          rt.block_on(plain_delete(store->client()));
        } else {
          rt.block_on(store->delete_all(sweep.relations > 0 ? big : nobody));
        }
        (plain_side ? plain : ours).push_back(seconds_since(start) * 1000);
      }
    }
    std::printf("%s\"%s\": {\"delete_all_ms\": %.1f, \"plain_ms\": %.1f}", c ? ", " : "",
                sweep.name, median_ms(ours), median_ms(plain));
    std::fflush(stdout);
  }
  std::printf("}\n");
  rt.block_on(store->reset());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && argc <= 6 && std::string(argv[1]) == "--delete-all") {
    return delete_all_bench(argc, argv);
  }
  if (argc >= 5 && argc <= 6 && std::string(argv[1]) == "--sweep") {
    return sweep_bench(argc, argv);
  }
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr,
                 "usage: %s <bolt url> <user> <password> [runtime threads [database]]\n"
                 "       %s --delete-all <bolt url> <user> <password> [entities]\n"
                 "       %s --sweep <bolt url> <user> <password> [runs]\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  Runtime rt(argc > 4 ? std::stoul(argv[4]) : 8);
  std::mt19937 rng(7);
  // With a sixth argument, statements name their database (the driver comparison does).
  std::optional<std::string> database;
  if (argc > 5) database = argv[5];
  auto store = rt.block_on(Neo4jGraphStore::connect(argv[1], argv[2], argv[3], database));
  rt.block_on(store->reset());
  const MemoryFilter scope = new_scope_filter(std::string("bench"), std::nullopt, std::nullopt);

  std::vector<GraphEntity> entities;
  for (int i = 0; i < kEntities; ++i) {
    GraphEntity e;
    e.name = "entity" + std::to_string(i);
    e.entity_type = "thing";
    e.embedding = vector_for(rng);
    entities.push_back(std::move(e));
  }
  rt.block_on(store->add_entities(entities, scope));

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < kSearches; ++i) queries.push_back(vector_for(rng));

  // Each loop is one task, as an engine operation is: statements follow one another
  // inside it without a thread hand-over per statement.
  auto upserts = [](std::shared_ptr<Neo4jGraphStore> s, MemoryFilter f, int count)
      -> vyrn::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      GraphEdge edge;
      edge.source = "entity" + std::to_string(i % kEntities);
      edge.relationship = "rel" + std::to_string(i % 7);
      edge.destination = "entity" + std::to_string((i * 31 + 1) % kEntities);
      std::vector<GraphEdge> one{edge};
      co_await s->add_relations(one, {}, f);
    }
  };
  auto searches = [](std::shared_ptr<Neo4jGraphStore> s, const std::vector<std::vector<float>>* q,
                     MemoryFilter f, int count) -> vyrn::awaitable<std::size_t> {
    std::size_t rows = 0;
    for (int i = 0; i < count; ++i) {
      rows += (co_await s->search_by_embedding((*q)[i % kSearches], f, 0.5f, 30)).size();
    }
    co_return rows;
  };

  // Warm-up (the server compiles and caches its plans), then the measured loops.
  rt.block_on(upserts(store, scope, kWarmUp));
  rt.block_on(searches(store, &queries, scope, kWarmUp));
  auto start = Clock::now();
  rt.block_on(upserts(store, scope, kUpserts));
  const double upsert_s = seconds_since(start);

  start = Clock::now();
  const std::size_t rows = rt.block_on(searches(store, &queries, scope, kSearches));
  const double search_s = seconds_since(start);

  // The client's own share: a statement the server answers without work.
  auto round_trips = [](std::shared_ptr<bolt::Client> client, int count) -> vyrn::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      bolt::Map parameters{{"x", i}};
      co_await client->query("RETURN $x AS x", std::move(parameters));
    }
  };
  rt.block_on(round_trips(store->client(), kWarmUp));
  start = Clock::now();
  rt.block_on(round_trips(store->client(), kRoundTrips));
  const double trip_s = seconds_since(start);

  // The same searches one at a time, then from 32 tasks at once.
  start = Clock::now();
  rt.block_on(searches(store, &queries, scope, kConcurrentSearches));
  const double serial_s = seconds_since(start);
  start = Clock::now();
  {
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < kConcurrent; ++t) {
      auto task = [](std::shared_ptr<Neo4jGraphStore> s, const std::vector<std::vector<float>>* q,
                     MemoryFilter f, int first) -> vyrn::awaitable<void> {
        for (int i = first; i < kConcurrentSearches; i += kConcurrent) {
          co_await s->search_by_embedding((*q)[i % kSearches], f, 0.5f, 30);
        }
      };
      tasks.push_back(boost::asio::co_spawn(
          make_operation_executor(rt.executor(), SpanStart::Root),
          task(store, &queries, scope, t), boost::asio::use_future));
    }
    for (auto& t : tasks) t.get();
  }
  const double concurrent_s = seconds_since(start);

  std::printf(
      "{\"upsert_ms\": %.4f, \"search_ms\": %.4f, \"search_rows\": %zu, "
      "\"trip_ms\": %.4f, \"serial_per_s\": %.1f, \"concurrent_per_s\": %.1f}\n",
      upsert_s * 1000 / kUpserts, search_s * 1000 / kSearches, rows, trip_s * 1000 / kRoundTrips,
      kConcurrentSearches / serial_s, kConcurrentSearches / concurrent_s);
  rt.block_on(store->reset());
  store.reset();
  return 0;
}
