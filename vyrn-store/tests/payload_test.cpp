#include <vyrn/store/payload.hpp>

#include <vyrn/core/error.hpp>

#include <gtest/gtest.h>

namespace vyrn::store {
namespace {

using json = nlohmann::json;
const Uuid kId = *Uuid::parse("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");

TEST(Scope, RequiresOneIdAndCountsEmptyTextAsGiven) {
  EXPECT_NO_THROW(require_scope("add", "", std::nullopt, std::nullopt));
  EXPECT_NO_THROW(require_scope("add", std::nullopt, std::nullopt, "r"));
  try {
    require_scope("get_all", std::nullopt, std::nullopt, std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Config);
    EXPECT_EQ(e.message(), "get_all requires at least one of user_id, agent_id, or run_id");
  }
}

TEST(Payload, BuildersWriteTheFixedLayout) {
  const std::string now = "2024-01-01T00:00:00Z";
  const json added = new_memory_payload("likes tea", "u1", std::nullopt, std::nullopt,
                                        std::nullopt, now, "preference");
  EXPECT_EQ(added.dump(),
            R"({"access_count":0,"agent_id":null,"created_at":"2024-01-01T00:00:00Z",)"
            R"("last_accessed_at":"2024-01-01T00:00:00Z","memory_type":"preference",)"
            R"("run_id":null,"text":"likes tea","updated_at":"2024-01-01T00:00:00Z","user_id":"u1"})");

  // Metadata given as JSON null is still written; no role on a new memory.
  const json with_null = new_memory_payload("t", std::nullopt, "a", "", json(nullptr), now,
                                            std::nullopt);
  EXPECT_TRUE(with_null.contains("metadata") && with_null["metadata"].is_null());
  EXPECT_FALSE(with_null.contains("role"));
  EXPECT_EQ(with_null["run_id"], "");

  const json raw = raw_memory_payload("hi", "", "u1", std::nullopt, std::nullopt,
                                      json{{"k", 1}}, now);
  EXPECT_EQ(raw["role"], "");
  EXPECT_FALSE(raw.contains("memory_type"));
  EXPECT_EQ(raw["metadata"], (json{{"k", 1}}));

  const json updated = update_memory_payload("t2", "u1", std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, now, 7, std::nullopt);
  EXPECT_FALSE(updated.contains("created_at"));
  EXPECT_EQ(updated["access_count"], 7);
  EXPECT_EQ(payload_to_memory_item(kId, updated, std::nullopt).created_at, "");
}

TEST(Payload, ReadsItemsWithPromotionAndFallbacks) {
  struct Case {
    const char* name;
    json payload;
    OptText user_id, role, actor_id;
    json metadata;
  };
  const Case cases[] = {
      {"metadata id fills a null top-level id",
       json{{"user_id", nullptr}, {"metadata", {{"user_id", "m"}, {"k", 1}}}},
       "m", std::nullopt, std::nullopt, json{{"k", 1}}},
      {"top-level string wins and the metadata copy loses the key",
       json{{"user_id", "top"}, {"metadata", {{"user_id", "m"}, {"k", 1}}}},
       "top", std::nullopt, std::nullopt, json{{"k", 1}}},
      {"only a role in metadata: the role, metadata null",
       json{{"metadata", {{"role", "user"}}}}, std::nullopt, "user", std::nullopt, nullptr},
      {"empty metadata object reads as null", json{{"metadata", json::object()}},
       std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"non-string promoted member is removed, not used",
       json{{"metadata", {{"user_id", 5}, {"actor_id", "a"}, {"x", true}}}},
       std::nullopt, std::nullopt, "a", json{{"x", true}}},
      {"array metadata stays as it is", json{{"metadata", {1, 2}}}, std::nullopt,
       std::nullopt, std::nullopt, json{1, 2}},
      {"string metadata stays as it is", json{{"metadata", "user_id"}}, std::nullopt,
       std::nullopt, std::nullopt, json("user_id")},
  };
  for (const auto& c : cases) {
    const MemoryItem item = payload_to_memory_item(kId, c.payload, std::nullopt);
    EXPECT_EQ(item.user_id, c.user_id) << c.name;
    EXPECT_EQ(item.role, c.role) << c.name;
    EXPECT_EQ(item.actor_id, c.actor_id) << c.name;
    EXPECT_EQ(item.metadata, c.metadata) << c.name;
  }
  // The payload itself is never changed by reading.
  const json payload = {{"metadata", {{"user_id", "m"}}}};
  payload_to_memory_item(kId, payload, std::nullopt);
  EXPECT_EQ(payload["metadata"]["user_id"], "m");
}

TEST(Payload, AccessCountAndOddShapes) {
  struct Case {
    json value;
    std::uint32_t count;
  };
  const Case counts[] = {{3, 3},   {json(2.0), 0},     {-1, 0},
                         {"3", 0}, {(1ull << 32) + 5, 5}, {nullptr, 0}};
  for (const auto& c : counts) {
    EXPECT_EQ(payload_to_memory_item(kId, json{{"access_count", c.value}}, std::nullopt)
                  .access_count,
              c.count)
        << c.value.dump();
  }

  const MemoryItem from_null = payload_to_memory_item(kId, nullptr, 0.5f);
  EXPECT_EQ(from_null.id, kId);
  EXPECT_EQ(from_null.score, 0.5f);
  EXPECT_EQ(from_null.text, "");
  EXPECT_FALSE(from_null.user_id || from_null.last_accessed_at || from_null.memory_type);
  EXPECT_TRUE(from_null.metadata.is_null());
  EXPECT_EQ(history_extra_from_payload(nullptr), history::HistoryExtra{});

  const MemoryItem mixed = payload_to_memory_item(kId, json{{"memory_type", "PreFerence"}}, {});
  EXPECT_EQ(mixed.memory_type, "PreFerence");
}

TEST(Payload, RoundTripAndHistoryExtra) {
  const std::string now = "2024-05-06T07:08:09Z";
  const json payload = new_memory_payload(
      "t", "u", "a", std::nullopt, json{{"actor_id", "bob"}, {"topic", "x"}}, now, "episodic");
  const MemoryItem item = payload_to_memory_item(kId, payload, std::nullopt);
  EXPECT_EQ(item.text, "t");
  EXPECT_EQ(item.created_at, now);
  EXPECT_EQ(item.updated_at, now);
  EXPECT_EQ(item.last_accessed_at, now);
  EXPECT_EQ(item.access_count, 0u);
  EXPECT_EQ(item.memory_type, "episodic");
  EXPECT_EQ(item.actor_id, "bob");
  EXPECT_EQ(item.metadata, (json{{"topic", "x"}}));

  const history::HistoryExtra extra = history_extra_from_payload(payload);
  EXPECT_EQ(extra.created_at, now);
  EXPECT_EQ(extra.updated_at, now);
  EXPECT_EQ(extra.actor_id, "bob");
  EXPECT_FALSE(extra.role);
  EXPECT_FALSE(extra.is_deleted);

  // A top-level role that is not a string falls back to the metadata's.
  const json odd = {{"role", 3}, {"metadata", {{"role", "assistant"}}}};
  EXPECT_EQ(history_extra_from_payload(odd).role, "assistant");
}

}  // namespace
}  // namespace vyrn::store
