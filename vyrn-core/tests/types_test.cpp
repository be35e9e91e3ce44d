#include <vyrn/core/types.hpp>
#include <vyrn/core/uuid.hpp>
#include <vyrn/core/weights.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vyrn {
namespace {

TEST(Enumerations, TextsAndReaders) {
  EXPECT_EQ(to_string(MemoryAction::add), "ADD");
  EXPECT_EQ(to_string(MemoryAction::update), "UPDATE");
  EXPECT_EQ(to_string(MemoryAction::remove), "DELETE");
  EXPECT_EQ(to_string(MemoryAction::none), "NONE");
  for (auto a : {MemoryAction::add, MemoryAction::update, MemoryAction::remove, MemoryAction::none})
    EXPECT_EQ(memory_action_from_text(to_string(a)), a);
  EXPECT_FALSE(memory_action_from_text("add"));
  EXPECT_FALSE(memory_action_from_text(" ADD"));
  EXPECT_EQ(memory_action_unknown_variant_message("add"),
            "unknown variant `add`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`");

  struct MemoryCase {
    const char* text;
    MemoryType type;
  };
  for (const auto& c : std::initializer_list<MemoryCase>{
           {"preference", MemoryType::preference},
           {"Preference", MemoryType::preference},
           {"PREFERENCE", MemoryType::preference},
           {"Procedural", MemoryType::procedural},
           {"EPISODIC", MemoryType::episodic},
           {" preference", MemoryType::factual},
           {"", MemoryType::factual},
           {"other", MemoryType::factual}}) {
    EXPECT_EQ(parse_memory_type(c.text), c.type) << c.text;
  }
  struct TaskCase {
    const char* text;
    TaskType type;
  };
  for (const auto& c : std::initializer_list<TaskCase>{
           {"Factual_Lookup", TaskType::factual_lookup},
           {"TROUBLESHOOTING", TaskType::troubleshooting},
           {"design", TaskType::design},
           {"Planning", TaskType::planning},
           {"lookup", TaskType::general},
           {"planning ", TaskType::general}}) {
    EXPECT_EQ(parse_task_type(c.text), c.type) << c.text;
  }
  EXPECT_EQ(to_string(MemoryType::episodic), "episodic");
  EXPECT_EQ(to_string(TaskType::factual_lookup), "factual_lookup");
}

TEST(Helpers, ScopeFilterAndHash) {
  const MemoryFilter f = new_scope_filter("u1", std::nullopt, "");
  EXPECT_EQ(f.user_id, "u1");
  EXPECT_FALSE(f.agent_id);
  EXPECT_EQ(f.run_id, "");  // an empty id is still given
  EXPECT_FALSE(f.metadata);

  EXPECT_FALSE(text_hash(""));
  EXPECT_EQ(text_hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(text_hash("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(text_hash("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(text_hash("\xC3\xA9")->size(), 32u);
}

TEST(MemoryIds, StrictlyIncreasingVersion7AcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 2500;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new_memory_id());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Uuid> all;
  for (const auto& ids : made) {
    // Each thread sees its own ids in the order it made them.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), std::less<>{}));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>{}), ids.end());
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "duplicate id";
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
  for (const Uuid& id : all) {
    EXPECT_EQ(id.version(), 7u);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);  // RFC 9562 variant
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = ms << 8 | id.bytes[i];
    EXPECT_LE(ms, now_ms + 1000);
    EXPECT_GE(ms + 60000, now_ms);
  }
  // Ids made one after another compare, and print, in that order.
  const Uuid a = new_memory_id(), b = new_memory_id();
  EXPECT_LT(a, b);
  EXPECT_LT(a.to_string(), b.to_string());
}

TEST(ContextWeights, OverrideThenBuiltInThenNeutral) {
  const std::optional<ContextWeights> none;
  struct Case {
    const char* memory;
    const char* task;
    double weight;
  };
  const Case builtin[] = {
      {"preference", "planning", 0.8}, {"preference", "design", 1.0},
      {"factual", "general", 1.0},     {"episodic", "general", 0.7},
      {"factual", "design", 0.5},      {"procedural", "troubleshooting", 0.8},
      {"Preference", "planning", 1.0}, {"preference", "Planning", 1.0},
      {"other", "design", 1.0},        {"preference", "other", 1.0},
  };
  for (const auto& c : builtin) EXPECT_EQ(context_weight(none, c.memory, c.task), c.weight);
  EXPECT_EQ(context_weight(ContextWeights{}, "preference", "planning"), 0.8);

  const std::optional<ContextWeights> over = ContextWeights{
      {"preference", {{"planning", 0.1}}},
      {"episodic", {}},
      {"factual", {{"general", 0.2}, {"design", 0.0}}},
  };
  EXPECT_EQ(context_weight(over, "preference", "planning"), 0.1);
  EXPECT_EQ(context_weight(over, "preference", "troubleshooting"), 0.3);
  EXPECT_EQ(context_weight(over, "episodic", "general"), 0.7);
  EXPECT_EQ(context_weight(over, "factual", "general"), 0.2);
  EXPECT_EQ(context_weight(over, "factual", "design"), 0.0);
  EXPECT_EQ(context_weight(over, "factual", "planning"), 0.7);
}

}  // namespace
}  // namespace vyrn
