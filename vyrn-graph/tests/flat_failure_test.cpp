// A write that fails part-way (here: an allocation) must leave the store as it was and
// report a graph store error; the store stays usable afterwards.

#include <vyrn/graph/flat.hpp>

#include <vyrn/core/error.hpp>

#include "run_sync.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

// The replacement pair below is malloc/free on both sides; GCC cannot see that once
// it inlines them into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Allocations left before the next one fails; negative when not armed.
thread_local long allocations_left = -1;
}  // namespace

namespace {
void* allocate(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    return nullptr;
  }
  if (allocations_left > 0) --allocations_left;
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// Every unaligned form is replaced, so each pair is malloc/free on both sides.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vyrn::graph {
namespace {

using Op = boost::asio::awaitable<void> (*)(FlatGraphStore&);

struct Snapshot {
  std::vector<FlatEntity> entities;
  std::vector<FlatRelation> relations;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const FlatGraphStore& store) {
  return {store.entities_snapshot(), store.relations_snapshot()};
}

MemoryFilter user(std::string id) { return new_scope_filter(std::move(id), std::nullopt, std::nullopt); }

GraphEntity entity(const char* name, std::optional<std::vector<float>> embedding = std::nullopt) {
  return GraphEntity{name, "Person", std::move(embedding), "t1", 0};
}
GraphEdge edge(const char* s, const char* r, const char* d) { return GraphEdge{s, r, d, "t1", 0, true}; }

// (Plain functions build the arguments: GCC 12 mishandles braced lists in coroutines.)
void seed(FlatGraphStore& store) {
  testing::run_sync(store.add_relations({edge("alice", "knows", "bob"), edge("bob", "likes", "tea")},
                                     {entity("alice", std::vector<float>{1, 0}), entity("bob")},
                                     user("u")));
  testing::run_sync(store.add_relations({edge("carol", "knows", "dave")}, {entity("carol")}, user("v")));
}

// Runs `op` with the n-th allocation failing, for n = 0, 1, ... until it succeeds. Each
// failure must leave the store unchanged, and at least one must be a graph store error
// raised inside the store (the others fail before the store runs).
void check_strong_guarantee(Op op, const char* fault_text) {
  bool store_failure_seen = false;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 10000) << "never succeeded";
    FlatGraphStore store;
    seed(store);
    const Snapshot before = snapshot(store);
    bool failed = false;
    try {
      testing::run_sync([&]() -> awaitable<void> {
        allocations_left = n;
        co_await op(store);
        allocations_left = -1;
      }());
    } catch (const Error& e) {
      allocations_left = -1;
      failed = true;
      EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
      EXPECT_EQ(e.message(), fault_text);
      store_failure_seen = true;
    } catch (const std::bad_alloc&) {
      allocations_left = -1;
      failed = true;
    }
    if (!failed) break;
    ASSERT_EQ(snapshot(store), before) << "allocation " << n;
    // Still usable: the seed can be written again.
    seed(store);
  }
  EXPECT_TRUE(store_failure_seen);
}

std::vector<GraphEntity> new_entities() {
  return {entity("alice", std::vector<float>{0, 1}), entity("erin", std::vector<float>{1, 1}),
          entity("erin")};
}
std::vector<GraphEdge> new_edges() { return {edge("alice", "knows", "bob"), edge("erin", "knows", "frank")}; }
std::vector<RawRelation> rehearsed() {
  return {RawRelation{"alice", "knows", "bob"}, RawRelation{"bob", "likes", "tea"}};
}

TEST(FlatGraphStoreFailure, WritesKeepTheStoreUnchanged) {
  check_strong_guarantee(
      [](FlatGraphStore& s) -> awaitable<void> {
        const auto entities = new_entities();
        co_await s.add_entities(entities, user("u"));
      },
      "entity lock poisoned");
  check_strong_guarantee(
      [](FlatGraphStore& s) -> awaitable<void> {
        const auto edges = new_edges();
        const std::vector<GraphEntity> none;
        co_await s.add_relations(edges, none, user("u"));
      },
      "relation lock poisoned");
  check_strong_guarantee(
      [](FlatGraphStore& s) -> awaitable<void> {
        const auto triples = rehearsed();
        co_await s.rehearse_relations(triples, user("u"), std::string(40, 'x'));
      },
      "relation lock poisoned");
  check_strong_guarantee(
      [](FlatGraphStore& s) -> awaitable<void> { co_await s.delete_all(user("u")); },
      "entity lock poisoned");
}

}  // namespace
}  // namespace vyrn::graph
