#include <vyrn/vector/upstash.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>

#include <fake_server.hpp>

#include "on_pool.hpp"
#include "event_checks.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vyrn::vector {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vyrn::testing::logged_header;

constexpr const char* kToken = "up-token-5f3a9c";

Uuid uuid(const char* text) { return *Uuid::parse(text); }

const Uuid kId = uuid("0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6b");

// The n-th of some ids that sort in the order of n.
Uuid nth_id(int n) {
  Uuid id = kId;
  id.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

class UpstashService : public vyrn::testing::FakeServerTest {
 protected:
  template <class T>
  auto run(asio::awaitable<T> op) {
    return vyrn::testing::run_on(pool, std::move(op));
  }
  template <class T>
  Error error(asio::awaitable<T> op) {
    return vyrn::testing::error_on(pool, std::move(op));
  }

  UpstashIndex& index(std::string ns = "notes", std::string url_suffix = "/") {
    made.push_back(std::make_unique<UpstashIndex>(server().base_url() + url_suffix, kToken, ns));
    return *made.back();
  }

  void reply(const char* route, json spec) {
    rules.push_back({{"match", {{"route", route}}}, {"reply", std::move(spec)}});
    server().script(rules);
  }

  // From now on log() shows only the requests that follow (the stored vectors stay).
  void mark() { mark_ = server().requests().size(); }
  json log() {
    const json all = server().requests();
    return json(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
  }

  // Bodies of the logged requests since the mark, in order.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& entry : log()) out.push_back(entry["body"].get<std::string>());
    return out;
  }

  json stored(const std::string& ns = "notes") {
    return server().command({{"cmd", "upstash_vectors"}, {"namespace", ns}})["vectors"];
  }

  asio::thread_pool pool{2};  // outlives the indexes and their HTTP clients
  std::vector<std::unique_ptr<UpstashIndex>> made;
  json rules = json::array();
  std::size_t mark_ = 0;
};

TEST_F(UpstashService, InsertPostsOneUpsertWithTheExactBodyAndHeaders) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber listening(captured);
  const std::vector<float> vector{0.5f, -1.0f, 0.1f};
  run(index("notes", "///").insert(kId, vector, json{{"user_id", "u1"}, {"data", "x"}}));
  run(index("", "").insert(kId, std::vector<float>{0.25f}, json::object()));

  const auto log = server().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/upsert/notes");
  EXPECT_EQ(log[0]["body"], R"([{"id":"0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6b",)"
                            R"("vector":[0.5,-1.0,0.1],"metadata":{"data":"x","user_id":"u1"}}])");
  EXPECT_EQ(logged_header(log[0], "Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kToken});
  EXPECT_EQ(logged_header(log[0], "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(log[1]["path"], "/upsert");
  EXPECT_EQ(log[1]["body"],
            R"([{"id":"0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6b","vector":[0.25],"metadata":{}}])");
  EXPECT_EQ(stored()[kId.to_string()]["metadata"], (json{{"user_id", "u1"}, {"data", "x"}}));

  const auto events = captured->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, tracing::Level::Debug);
  EXPECT_EQ(events[0].target, "vyrn_vector::upstash");
  EXPECT_EQ(events[0].message, "upstash request");
  EXPECT_EQ(events[0].field("url"), server().base_url() + "/upsert/notes");
  EXPECT_EQ(events[1].field("url"), server().base_url() + "/upsert");
}

TEST_F(UpstashService, EveryOperationSendsItsExactRequest) {
  UpstashIndex& idx = index();
  const std::vector<float> vector{1.0f, 0.0f};
  const std::vector<float> other{0.0f, 1.0f};
  run(idx.insert(kId, vector, json{{"user_id", "O'Brien"}, {"metadata", {{"n", 2}}}}));
  mark();
  auto captured = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber listening(captured);

  EXPECT_EQ(run(idx.get(kId)), (VectorEntry{vector, {{"user_id", "O'Brien"}, {"metadata", {{"n", 2}}}}}));
  MemoryFilter filter;
  filter.user_id = "O'Brien";
  filter.metadata = json{{"n", {{"gte", 2}}}};
  const auto hits = run(idx.search(vector, 5, filter));
  ASSERT_EQ(hits.size(), 1u);  // the stand-in read the double-quoted text as one literal
  EXPECT_EQ(hits[0].id, kId);
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[0].payload["user_id"], "O'Brien");
  EXPECT_TRUE(run(idx.search(other, 0, std::nullopt)).empty());
  EXPECT_EQ(run(idx.list(std::nullopt, std::nullopt)).size(), 1u);
  run(idx.remove(kId));
  run(idx.reset());

  const auto log = this->log();
  ASSERT_EQ(log.size(), 6u);
  std::vector<std::string> paths;
  for (const auto& entry : log) paths.push_back(entry["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/fetch/notes", "/query/notes", "/query/notes",
                                             "/range/notes", "/delete/notes", "/reset/notes"}));
  const std::string id = kId.to_string();
  EXPECT_EQ(log[0]["body"],
            R"({"ids":[")" + id + R"("],"includeMetadata":true,"includeVectors":true})");
  EXPECT_EQ(log[1]["body"],
            R"({"vector":[1.0,0.0],"topK":5,"includeMetadata":true,"includeVectors":false,)"
            R"("filter":"user_id = \"O'Brien\" AND metadata.n >= 2"})");
  EXPECT_EQ(log[2]["body"],
            R"({"vector":[0.0,1.0],"topK":0,"includeMetadata":true,"includeVectors":false})");
  EXPECT_EQ(log[3]["body"],
            R"({"cursor":"0","limit":100,"includeMetadata":true,"includeVectors":false})");
  EXPECT_EQ(log[4]["body"], R"([")" + id + R"("])");
  EXPECT_EQ(log[5]["body"], "");
  EXPECT_TRUE(logged_header(log[5], "Content-Type").empty());
  for (const auto& entry : log) {
    EXPECT_EQ(logged_header(entry, "Authorization"),
              std::vector<std::string>{std::string("Bearer ") + kToken});
  }
  EXPECT_TRUE(stored().empty());

  // One event per request, none for reset.
  std::vector<std::string> urls;
  for (const auto& event : captured->events_with_message("upstash request")) {
    urls.push_back(*event.field("url"));
  }
  const std::string base = server().base_url();
  EXPECT_EQ(urls, (std::vector<std::string>{base + "/fetch/notes", base + "/query/notes",
                                            base + "/query/notes", base + "/range/notes",
                                            base + "/delete/notes"}));
  EXPECT_EQ(captured->events().size(), urls.size());
}

TEST_F(UpstashService, UpdateAndSetPayloadKeysEachSendOneUpdateRequest) {
  UpstashIndex& idx = index();
  const std::vector<float> vector{1.0f, 2.0f};
  const std::vector<float> replaced{3.0f, 4.0f};
  const std::vector<float> last{5.0f, 6.0f};
  const json payload{{"data", "a"}, {"hash", "h"}};
  run(idx.insert(kId, vector, payload));
  mark();

  run(idx.update(kId, std::nullopt, std::nullopt));  // nothing to change: only a read
  run(idx.update(kId, std::span<const float>(replaced), std::nullopt));
  run(idx.update(kId, std::nullopt, json{{"data", "b"}}));
  // A new payload replaces the stored one whole: "hash" is gone.
  EXPECT_EQ(stored()[kId.to_string()]["metadata"], (json{{"data", "b"}}));
  EXPECT_EQ(stored()[kId.to_string()]["vector"], (json{3.0, 4.0}));
  run(idx.update(kId, std::span<const float>(last), json{{"data", "c"}, {"hash", "h"}}));
  run(idx.set_payload_keys(kId, json::object_t{{"hash", "k"}, {"n", 1}}));
  // Keys computed from what the caller read: the remote index counts from `seen`.
  const json seen{{"n", 4}};
  run(idx.set_payload_keys(kId, seen, [](const json& p) {
    return json::object_t{{"n", p["n"].get<int>() + 1}};
  }));

  const std::string id = kId.to_string();
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{
                R"({"ids":[")" + id + R"("],"includeMetadata":true,"includeVectors":true})",
                R"({"id":")" + id + R"(","vector":[3.0,4.0]})",
                R"({"id":")" + id + R"(","metadata":{"data":"b"},"metadataUpdateMode":"OVERWRITE"})",
                R"({"id":")" + id + R"(","vector":[5.0,6.0],"metadata":{"data":"c","hash":"h"},)"
                R"("metadataUpdateMode":"OVERWRITE"})",
                R"({"id":")" + id + R"(","metadata":{"hash":"k","n":1},"metadataUpdateMode":"PATCH"})",
                R"({"id":")" + id + R"(","metadata":{"n":5},"metadataUpdateMode":"PATCH"})"}));
  for (std::size_t i = 1; i < log().size(); ++i) EXPECT_EQ(log()[i]["path"], "/update/notes");
  EXPECT_EQ(stored()[id]["metadata"], (json{{"data", "c"}, {"hash", "k"}, {"n", 5}}));
  EXPECT_EQ(stored()[id]["vector"], (json{5.0, 6.0}));

  // Not stored: each write is one request that the service answers with "updated": 0,
  // and nothing is created; an update with nothing to change finds nothing by its read.
  mark();
  const Uuid missing = nth_id(7);
  EXPECT_EQ(run(idx.get(missing)), std::nullopt);
  const std::vector<float> v{1.0f, 1.0f};
  for (Error e : {error(idx.update(missing, std::nullopt, json::object())),
                  error(idx.update(missing, std::span<const float>(v), std::nullopt)),
                  error(idx.update(missing, std::nullopt, std::nullopt)),
                  error(idx.set_payload_keys(missing, {{"n", 1}}))}) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.message(), "vector entry " + missing.to_string());
  }
  std::vector<std::string> routes;
  for (const auto& entry : log()) routes.push_back(entry["route"]);
  EXPECT_EQ(routes, (std::vector<std::string>{"upstash_fetch", "upstash_update", "upstash_update",
                                              "upstash_fetch", "upstash_update"}));
  EXPECT_FALSE(stored().contains(missing.to_string()));

  // A merge patch cannot set null or an object: refused before any request.
  mark();
  for (const json& value : {json(nullptr), json{{"a", 1}}}) {
    const Error e = error(idx.set_payload_keys(kId, {{"k", value}}));
    EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
    EXPECT_THAT(e.message(), HasSubstr("payload key k cannot be set in one step"));
  }
  EXPECT_TRUE(log().empty());
}

// The patch never sends back a whole entry read before: a memory deleted, or rewritten,
// by another writer after that read stays as that writer left it.
TEST_F(UpstashService, SetPayloadKeysNeverRestoresWhatAnotherWriterChanged) {
  UpstashIndex& idx = index();
  const std::vector<float> vector{1.0f, 0.0f};
  const std::string id = kId.to_string();
  // Whatever the index might read now is the stale entry.
  const json stale{{"id", id}, {"vector", {1.0, 0.0}}, {"metadata", {{"text", "old"}}}};
  reply("upstash_fetch", {{"json", {{"result", json::array({stale})}}}});

  run(idx.insert(kId, vector, json{{"text", "new"}}));
  run(idx.set_payload_keys(kId, {{"access_count", 1}}));
  EXPECT_EQ(stored()[id]["metadata"], (json{{"text", "new"}, {"access_count", 1}}));

  run(idx.remove(kId));
  EXPECT_EQ(error(idx.set_payload_keys(kId, {{"access_count", 2}})).kind(), ErrorKind::NotFound);
  EXPECT_TRUE(stored().empty());
}

// An update sends only what it changes, never an entry read before: a memory deleted
// meanwhile by another writer stays deleted, whatever a read would still have shown.
TEST_F(UpstashService, UpdateRacingADeleteLeavesTheEntryDeleted) {
  UpstashIndex& idx = index();
  const std::vector<float> vector{1.0f, 0.0f};
  const std::string id = kId.to_string();
  const json stale{{"id", id}, {"vector", {1.0, 0.0}}, {"metadata", {{"text", "old"}}}};
  reply("upstash_fetch", {{"json", {{"result", json::array({stale})}}}});

  run(idx.insert(kId, vector, json{{"text", "old"}}));
  run(idx.remove(kId));
  const std::vector<float> other{0.0f, 1.0f};
  for (Error e : {error(idx.update(kId, std::span<const float>(other), json{{"text", "new"}})),
                  error(idx.update(kId, std::nullopt, json{{"text", "new"}})),
                  error(idx.update(kId, std::span<const float>(other), std::nullopt))}) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_EQ(e.message(), "vector entry " + id);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(UpstashService, ListStopsWhenTheServiceRepeatsACursor) {
  UpstashIndex& idx = index();
  auto page = [](std::string next) {
    const json entry = {{"id", nth_id(1).to_string()}, {"metadata", {{"user_id", "u"}}}};
    return json{{"json", {{"result", {{"nextCursor", std::move(next)}, {"vectors", {entry}}}}}}};
  };
  for (const char* cycle : {"k1", "k2"}) {  // k1 -> k1, and k1 -> k2 -> k1
    SCOPED_TRACE(cycle);
    rules = json::array({
        {{"match", {{"route", "upstash_range"}, {"body_contains", R"("cursor":"0")"}}},
         {"reply", page("k1")}},
        {{"match", {{"route", "upstash_range"}, {"body_contains", R"("cursor":"k1")"}}},
         {"reply", page(cycle)}},
        {{"match", {{"route", "upstash_range"}, {"body_contains", R"("cursor":"k2")"}}},
         {"reply", page("k1")}},
    });
    server().script(rules);
    const Error e = error(idx.list(std::nullopt, std::nullopt));
    EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
    EXPECT_EQ(e.message(), "Upstash range repeated the cursor k1");
  }
}

TEST_F(UpstashService, TheStandInKeepsANamespacesDimension) {
  UpstashIndex& idx = index();
  run(idx.insert(kId, std::vector<float>{1.0f, 0.0f}, json::object()));
  for (const std::vector<float>& other : {std::vector<float>{1.0f}, std::vector<float>{}}) {
    const Error e = error(idx.insert(nth_id(2), other, json::object()));
    EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
    EXPECT_THAT(e.message(), HasSubstr("Upstash HTTP 422 Unprocessable Entity: "));
  }
  const std::vector<float> shorter{1.0f};
  EXPECT_THAT(error(idx.update(kId, std::span<const float>(shorter), std::nullopt)).message(),
              HasSubstr("Upstash HTTP 422"));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(UpstashService, ReadsFetchAndQueryRepliesByTheirRecords) {
  UpstashIndex& idx = index();
  struct Case {
    const char* name;
    json result;
    std::optional<VectorEntry> entry;
  };
  const std::vector<Case> cases = {
      {"empty result", json::array(), std::nullopt},
      {"null for the id", json::array({nullptr}), std::nullopt},
      {"no vector, no metadata", json::array({{{"id", "x"}}}), VectorEntry{{}, nullptr}},
      {"nulls count as absent", json::array({{{"id", "x"}, {"vector", nullptr}, {"metadata", nullptr}}}),
       VectorEntry{{}, nullptr}},
      {"first entry only, id not compared, extra keys ignored",
       json::array({{{"id", "other"}, {"vector", {1, 2.5}}, {"metadata", {{"k", 1}}}, {"extra", 1}},
                    {{"id", "x"}, {"vector", {9}}}}),
       VectorEntry{{1.0f, 2.5f}, {{"k", 1}}}},
      {"positional entry", json::array({json::array({"x", {0.25}, "m"})}), VectorEntry{{0.25f}, "m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules = json::array();
    reply("upstash_fetch", {{"json", {{"result", c.result}}}});
    EXPECT_EQ(run(idx.get(kId)), c.entry);
  }

  // Search keeps the service's order and drops ids that are no UUIDs.
  rules = json::array();
  reply("upstash_query",
        {{"json", {{"result",
                    {{{"id", nth_id(1).to_string()}, {"score", 0.25}},
                     {{"id", "not-a-uuid"}, {"score", 0.9}},
                     {{"id", nth_id(2).to_string()}, {"score", 1}, {"metadata", {{"a", 1}}}}}}}}});
  MemoryFilter nothing_to_send;
  nothing_to_send.metadata = "not an object";
  const auto hits = run(idx.search(std::vector<float>{1.0f}, 10, nothing_to_send));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, nth_id(1));
  EXPECT_EQ(hits[0].score, 0.25f);
  EXPECT_TRUE(hits[0].payload.is_null());
  EXPECT_EQ(hits[1].id, nth_id(2));
  EXPECT_EQ(hits[1].payload, (json{{"a", 1}}));
  EXPECT_THAT(bodies().back(), Not(HasSubstr("filter")));
}

// A key the service's syntax cannot hold gives no clause to send; sent without it, the
// search would return the scope's entries unfiltered.
TEST_F(UpstashService, SearchWithAFilterKeyTheServiceCannotHoldFailsUnsent) {
  UpstashIndex& idx = index();
  run(idx.insert(kId, std::vector<float>{1.0f}, json{{"user_id", "u"}, {"topic", "work"}}));
  mark();
  MemoryFilter filter = new_scope_filter("u", std::nullopt, std::nullopt);
  filter.metadata = json{{"topic", "home"}, {"the topic", "home"}};
  const Error e = error(idx.search(std::vector<float>{1.0f}, 10, filter));
  EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
  EXPECT_EQ(e.message(),
            R"(the filter key "the topic" is not a field name of the service's filter syntax)");
  EXPECT_TRUE(log().empty());
}

TEST_F(UpstashService, ListPagesByHundredsFiltersLocallyAndSortsById) {
  UpstashIndex& idx = index();
  // 250 entries; every third one belongs to user u2, the 5th has no metadata at all.
  for (int n = 0; n < 250; ++n) {
    const json payload =
        n == 5 ? json() : json{{"user_id", n % 3 == 0 ? "u2" : "u1"}, {"metadata", {{"n", n}}}};
    run(idx.insert(nth_id(n), std::vector<float>{1.0f}, payload));
  }
  auto ns_of = [](const std::vector<ListedEntry>& entries) {
    std::vector<int> out;
    for (const auto& [id, payload] : entries) out.push_back(id.bytes[14] * 256 + id.bytes[15]);
    return out;
  };
  auto cursors = [&] {
    std::vector<std::string> out;
    for (const auto& entry : log()) {
      out.push_back(json::parse(entry["body"].get<std::string>())["cursor"]);
    }
    mark();
    return out;
  };

  mark();
  const auto all = run(idx.list(std::nullopt, std::nullopt));
  ASSERT_EQ(all.size(), 250u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_TRUE(all[5].second.is_null());
  EXPECT_EQ(cursors(), (std::vector<std::string>{"0", "100", "200"}));
  const auto scoped =
      run(idx.list(new_scope_filter("u1", std::nullopt, std::nullopt), std::nullopt));
  EXPECT_EQ(scoped.size(), 165u);  // 250 - 84 of u2 - the one without metadata
  mark();

  const auto first150 = run(idx.list(std::nullopt, 150));
  EXPECT_EQ(first150.size(), 150u);
  EXPECT_EQ(ns_of(first150).back(), 149);
  EXPECT_EQ(cursors(), (std::vector<std::string>{"0", "100"}));

  EXPECT_TRUE(run(idx.list(std::nullopt, 0)).empty());
  EXPECT_EQ(cursors(), (std::vector<std::string>{"0"}));

  MemoryFilter scope = new_scope_filter("u2", std::nullopt, std::nullopt);
  scope.metadata = json{{"n", {{"lt", 100}}}};
  const auto u2 = run(idx.list(scope, std::nullopt));
  EXPECT_EQ(u2.size(), 34u);  // 0, 3, ..., 99
  EXPECT_EQ(ns_of(u2).front(), 0);
  EXPECT_EQ(ns_of(u2).back(), 99);
  EXPECT_EQ(cursors().size(), 3u);  // the filter never goes to the service
}

TEST_F(UpstashService, ListFollowsScriptedCursorsAndKeepsPageOrderUnderALimit) {
  UpstashIndex& idx = index();
  auto page = [](std::string next, std::vector<json> vectors) {
    return json{{"json", {{"result", {{"nextCursor", std::move(next)}, {"vectors", vectors}}}}}};
  };
  const json a = {{"id", nth_id(9).to_string()}, {"metadata", {{"user_id", "u"}}}};
  const json b = {{"id", nth_id(1).to_string()}, {"metadata", {{"user_id", "u"}}}};
  const json c = {{"id", nth_id(5).to_string()}};
  const json bad = {{"id", "nope"}};
  rules = json::array({
      {{"match", {{"route", "upstash_range"}, {"body_contains", R"("cursor":"0")"}}},
       {"reply", page("k2", {a, bad})}},
      {{"match", {{"route", "upstash_range"}, {"body_contains", R"("cursor":"k2")"}}},
       {"reply", page("0", {c, b})}},
  });
  server().script(rules);

  const auto listed = run(idx.list(std::nullopt, std::nullopt));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].first, nth_id(1));
  EXPECT_EQ(listed[1].first, nth_id(5));
  EXPECT_EQ(listed[2].first, nth_id(9));
  EXPECT_EQ(server().requests().size(), 2u);

  // Two kept after the second page: the first two in page order (9, 5), then sorted.
  const auto limited = run(idx.list(std::nullopt, 2));
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[0].first, nth_id(5));
  EXPECT_EQ(limited[1].first, nth_id(9));
}

TEST_F(UpstashService, MapsEveryFailure) {
  UpstashIndex& idx = index();
  const std::vector<float> v{1.0f};
  struct Case {
    const char* name;
    const char* route;
    json reply;
    std::function<asio::awaitable<void>()> op;
    std::string message;
  };
  auto insert = [&]() -> asio::awaitable<void> { co_await idx.insert(kId, v, json::object()); };
  auto remove = [&]() -> asio::awaitable<void> { co_await idx.remove(kId); };
  auto get = [&]() -> asio::awaitable<void> { co_await idx.get(kId); };
  auto search = [&]() -> asio::awaitable<void> { co_await idx.search(v, 1, std::nullopt); };
  auto list = [&]() -> asio::awaitable<void> { co_await idx.list(std::nullopt, std::nullopt); };
  auto reset = [&]() -> asio::awaitable<void> { co_await idx.reset(); };
  auto update = [&]() -> asio::awaitable<void> {
    co_await idx.update(kId, std::nullopt, json::object());
  };
  auto patch = [&]() -> asio::awaitable<void> {
    json::object_t keys{{"k", 1}};
    co_await idx.set_payload_keys(kId, std::move(keys));
  };
  const std::string parse = "Upstash response parse error: error decoding response body";
  const std::vector<Case> cases = {
      {"status with body", "upstash_upsert", {{"status", 401}, {"body", "bad token"}}, insert,
       "Upstash HTTP 401 Unauthorized: bad token"},
      {"status without body", "upstash_fetch", {{"status", 503}, {"body", ""}}, get,
       "Upstash HTTP 503 Service Unavailable: "},
      {"unknown status", "upstash_query", {{"status", 599}, {"body", "x"}}, search,
       "Upstash HTTP 599 <unknown status code>: x"},
      {"reset status", "upstash_reset", {{"status", 500}, {"body", "down"}}, reset,
       "Upstash reset HTTP 500 Internal Server Error: down"},
      {"upsert result a number", "upstash_upsert", {{"json", {{"result", 1}}}}, insert, parse},
      {"upsert result an object", "upstash_upsert", {{"json", {{"result", json::object()}}}},
       insert, parse},
      {"delete without result", "upstash_delete", {{"json", json::object()}}, remove, parse},
      {"trailing characters", "upstash_upsert", {{"body", R"({"result":"ok"} x)"}}, insert, parse},
      {"not JSON", "upstash_fetch", {{"body", "<html>"}}, get, parse},
      {"duplicate key", "upstash_delete", {{"body", R"({"result":1,"result":2})"}}, remove, parse},
      {"null query entry", "upstash_query", {{"json", {{"result", json::array({nullptr})}}}}, search, parse},
      {"score missing", "upstash_query", {{"json", {{"result", json::array({{{"id", "a"}}})}}}}, search, parse},
      {"nextCursor missing", "upstash_range", {{"json", {{"result", {{"vectors", json::array()}}}}}},
       list, parse},
      {"update status", "upstash_update", {{"status", 500}, {"body", "down"}}, patch,
       "Upstash HTTP 500 Internal Server Error: down"},
      {"update result without a count", "upstash_update",
       {{"json", {{"result", json::object()}}}}, patch, parse},
      {"update count not a number", "upstash_update",
       {{"json", {{"result", {{"updated", "1"}}}}}}, patch, parse},
      {"update of a payload, status", "upstash_update", {{"status", 400}, {"body", "bad"}},
       update, "Upstash HTTP 400 Bad Request: bad"},
      {"update of a payload, result a string", "upstash_update",
       {{"json", {{"result", "Success"}}}}, update, parse},
      {"vector of strings", "upstash_fetch",
       {{"json", {{"result", json::array({{{"id", "a"}, {"vector", json::array({"1"})}}})}}}}, get, parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules = json::array();
    reply(c.route, c.reply);
    const Error e = error(c.op());
    EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
    EXPECT_EQ(e.message(), c.message);
  }

  // Any JSON value as the delete result, and any 2xx for reset, will do.
  for (json result : {json(nullptr), json(3), json{{"deleted", 0}}}) {
    rules = json::array();
    reply("upstash_delete", {{"json", {{"result", result}}}});
    run(idx.remove(kId));
  }
  rules = json::array();
  reply("upstash_reset", {{"status", 202}, {"body", "not json"}});
  run(idx.reset());

  // A page that fails ends the whole list.
  rules = json::array({
      {{"match", {{"route", "upstash_range"}, {"body_contains", R"("cursor":"0")"}}},
       {"reply", {{"json", {{"result", {{"nextCursor", "2"}, {"vectors", json::array()}}}}}}}},
      {{"match", {{"route", "upstash_range"}}}, {"reply", {{"status", 500}, {"body", "p2"}}}},
  });
  server().script(rules);
  EXPECT_EQ(error(idx.list(std::nullopt, std::nullopt)).message(),
            "Upstash HTTP 500 Internal Server Error: p2");
}

TEST_F(UpstashService, TransportFailuresAreHttpErrorsThatNeverShowTheToken) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber listening(captured);
  const std::vector<float> v{1.0f};

  reply("upstash_fetch", {{"close", true}});
  Error dropped = error(index().get(kId));
  EXPECT_EQ(dropped.kind(), ErrorKind::Http);

  UpstashIndex bad_token(server().base_url(), "secret-tok\r\nX-Evil: 1", "");
  Error refused = error(bad_token.insert(kId, v, json::object()));
  EXPECT_EQ(refused.kind(), ErrorKind::Http);
  EXPECT_THAT(refused.to_string(), Not(HasSubstr("secret-tok")));
  Error reset_refused = error(bad_token.reset());
  EXPECT_EQ(reset_refused.kind(), ErrorKind::Http);
  EXPECT_THAT(reset_refused.to_string(), Not(HasSubstr("secret-tok")));

  UpstashIndex bad_url("not a url", kToken, "");
  EXPECT_EQ(error(bad_url.get(kId)).kind(), ErrorKind::Http);

  // The service's own refusal of the token, and the events: no token anywhere.
  rules = json::array();
  server().script(rules);
  server().command({{"cmd", "upstash_token"}, {"token", "the-right-one"}});
  Error unauthorized = error(index().get(kId));
  EXPECT_THAT(unauthorized.message(), HasSubstr("Upstash HTTP 401 Unauthorized: "));
  vyrn::testing::expect_no_field_contains(*captured, {kToken, "secret-tok"});
  EXPECT_THAT(unauthorized.to_string(), Not(HasSubstr(kToken)));
}

TEST_F(UpstashService, ATokenEchoedByTheServiceIsStarredInTheError) {
  reply("upstash_fetch", {{"echo_headers", true}});
  reply("upstash_reset", {{"echo_headers", "text"}});
  const Error fetched = error(index().get(kId));
  EXPECT_EQ(fetched.kind(), ErrorKind::VectorStore);
  EXPECT_THAT(fetched.message(), HasSubstr(R"("Authorization": "Bearer ***")"));
  const Error reset = error(index().reset());
  EXPECT_THAT(reset.message(), HasSubstr("Upstash reset HTTP 401 Unauthorized: "));
  EXPECT_THAT(reset.message(), HasSubstr("\nAuthorization: Bearer ***\n"));

  // A cursor is text of the service's too.
  rules = json::array();
  reply("upstash_range",
        {{"json", {{"result", {{"nextCursor", kToken}, {"vectors", json::array()}}}}}});
  const Error repeated = error(index().list(std::nullopt, std::nullopt));
  EXPECT_EQ(repeated.message(), "Upstash range repeated the cursor ***");
  for (const Error& e : {fetched, reset, repeated}) {
    EXPECT_THAT(e.to_string(), Not(HasSubstr(kToken)));
  }
}

TEST_F(UpstashService, UserinfoAndOddNamespacesStayOutOfHarmsWay) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber listening(captured);
  const std::string base = server().base_url();
  UpstashIndex with_userinfo("http://user:pw@127.0.0.1:" + std::to_string(server().port()),
                             kToken, "../reset");
  EXPECT_EQ(run(with_userinfo.get(kId)), std::nullopt);
  UpstashIndex dots(base, kToken, "..");
  EXPECT_EQ(run(dots.get(kId)), std::nullopt);

  const auto log = server().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/fetch/..%2Freset");
  EXPECT_EQ(log[1]["path"], "/fetch/%2E%2E");
  const auto events = captured->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("url"), base + "/fetch/..%2Freset");
}

TEST(CreateUpstashIndex, BuildsTheRemoteIndexFromTheConfiguration) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber listening(captured);
  VectorConfig config = VectorConfig::defaults();
  config.provider = "upstash";
  config.upstash_url = "https://vec.example//";
  config.upstash_token = kToken;
  config.collection_name = "memories";
  auto built = create_vector_index(config);
  auto* remote = dynamic_cast<UpstashIndex*>(built.get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->url(), "https://vec.example");
  EXPECT_EQ(remote->ns(), "memories");

  config.upstash_url = "";
  config.upstash_token = "";
  config.collection_name = "";
  EXPECT_NE(dynamic_cast<UpstashIndex*>(create_vector_index(config).get()), nullptr);

  const auto events = captured->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, tracing::Level::Info);
  EXPECT_EQ(events[0].target, "vyrn_vector");
  EXPECT_EQ(events[0].message, "using Upstash Vector");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].field("namespace"), "memories");
  EXPECT_EQ(events[1].field("namespace"), "");
}

}  // namespace
}  // namespace vyrn::vector
