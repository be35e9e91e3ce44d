#pragma once
// What the graph side of an add keeps of a small model's replies, as one table the engine
// is held to on both graph stores. The chat model and the embedding service are the
// scripted stand-ins; the embedding service refuses a blank input with 400, as OpenAI's
// does. Each case runs its raw adds under a user id of its own, then one search.
//
// - An add never soft-deletes the relations it writes, even when the deletion reply names
//   them; an older relation that the reply names is soft-deleted, also when the reply
//   writes its names with blanks around them.
// - Names are kept trimmed of the blanks around them; an entity with a blank name and a
//   relation with a blank end are left out, and the rest of the add is kept.

#include <vyrn/core/runtime.hpp>
#include <vyrn/store/engine.hpp>

#include "fake_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vyrn::store::graph_add_table {

struct AddStep {
  std::string text;  // the user's message, and what the chat rules match on
  const char* entities;
  const char* relations;
  const char* deletions;
};

struct GraphAddCase {
  const char* user;
  std::vector<AddStep> adds;
  std::string query;
  const char* query_entities;
  std::vector<std::vector<std::string>> reported;  // the relations each add reports
  std::set<std::string> found;                     // the relations the search finds
  std::set<std::string> stored;  // every relation of the scope, "valid" or "invalid"
};

inline const std::vector<GraphAddCase>& graph_add_cases() {
  // The first add of two cases (one text, one set of replies: the chat rules match on it).
  const AddStep kLiveInOslo{
      "I live in Oslo.",
      R"({"entities": [{"entity": "USER", "entity_type": "Person"},
                       {"entity": "Oslo", "entity_type": "Location"}]})",
      R"({"relations": [{"source": "USER", "relationship": "lives_in", "destination": "Oslo"}]})",
      R"({"deletions": []})"};
  static const std::vector<GraphAddCase> cases = {
      {"own-relations",
       {kLiveInOslo,
        // The deletion reply names both of the add's own relations beside the older one.
        {"I like tea, and I know Bob.",
         R"({"entities": [{"entity": "USER", "entity_type": "Person"},
                          {"entity": "tea", "entity_type": "Product"},
                          {"entity": "Bob", "entity_type": "Person"}]})",
         R"({"relations": [{"source": "USER", "relationship": "likes", "destination": "tea"},
                           {"source": "USER", "relationship": "knows", "destination": "Bob"}]})",
         R"({"deletions": [{"source": "USER", "relationship": "lives_in", "destination": "Oslo"},
                           {"source": "USER", "relationship": "likes", "destination": "tea"},
                           {"source": "USER", "relationship": "knows", "destination": "Bob"}]})"}},
       "What do I like?",
       R"({"entities": [{"entity": "USER", "entity_type": "Person"}]})",
       {{"USER lives_in Oslo"}, {"USER likes tea", "USER knows Bob"}},
       {"USER likes tea", "USER knows Bob"},
       {"USER lives_in Oslo invalid", "USER likes tea valid", "USER knows Bob valid"}},
      {"blank-names",
       {{"alice likes bob, and bob knows carol.",
         R"({"entities": [{"entity": "alice", "entity_type": "person"},
                          {"entity": "bob", "entity_type": "person"},
                          {"entity": "", "entity_type": "person"},
                          {"entity": " carol\t", "entity_type": "person"}]})",
         R"({"relations": [{"source": "alice", "relationship": "likes", "destination": "bob"},
                           {"source": "alice", "relationship": "knows", "destination": ""},
                           {"source": " ", "relationship": "owns", "destination": "bob"},
                           {"source": "bob", "relationship": "", "destination": "alice"},
                           {"source": "bob ", "relationship": " knows", "destination": "carol"}]})",
         R"({"deletions": []})"}},
       "Who is bob?",
       R"({"entities": [{"entity": "bob", "entity_type": "person"}, {"entity": " ", "entity_type": "x"}]})",
       {{"alice likes bob", "bob knows carol"}},
       {"alice likes bob", "bob knows carol"},
       {"alice likes bob valid", "bob knows carol valid"}},
      // The deletion reply names the older relation with blanks around its parts, one
      // deletion with a blank relationship, and the add's own relation with blanks.
      {"deletion-blanks",
       {kLiveInOslo,
        {"I moved away from Oslo.",
         R"({"entities": [{"entity": "USER", "entity_type": "Person"},
                          {"entity": "Oslo", "entity_type": "Location"}]})",
         R"({"relations": [{"source": "USER", "relationship": "moved_from", "destination": "Oslo"}]})",
         R"({"deletions": [{"source": " USER", "relationship": "lives_in ", "destination": "Oslo\n"},
                           {"source": "USER", "relationship": " ", "destination": "Oslo"},
                           {"source": "USER\t", "relationship": "moved_from", "destination": " Oslo"}]})"}},
       "What about Oslo?",
       R"({"entities": [{"entity": "Oslo", "entity_type": "Location"}]})",
       {{"USER lives_in Oslo"}, {"USER moved_from Oslo"}},
       {"USER moved_from Oslo"},
       {"USER lives_in Oslo invalid", "USER moved_from Oslo valid"}},
  };
  return cases;
}

// Every entity name the cases store, as stored.
inline const std::set<std::string> kStoredNames{"USER", "Oslo", "tea",  "Bob",
                                                "alice", "bob", "carol"};

// An engine configuration whose chat and embedding services are the stand-in's, with the
// in-memory index and a history file; the graph section is the caller's.
inline nlohmann::json stand_in_config(const testing::FakeServer& server, const std::string& history,
                                      int dims) {
  const std::string base = server.base_url() + "/v1";
  return {
      {"llm", {{"provider", "openai"}, {"base_url", base}, {"api_key", "k"}, {"model", "m"}}},
      {"embedding", {{"provider", "openai"}, {"base_url", base}, {"api_key", "k"},
                     {"model", "e"}, {"dims", dims}}},
      {"vector", {{"provider", "flat"}, {"dims", dims}}},
      {"history", {{"db_path", history}}},
  };
}

inline std::string triple(const graph::GraphRelation& r) {
  return r.source + " " + r.relationship + " " + r.destination;
}

// The chat replies of every case, matched on the prompts and the texts, and an embedding
// service that refuses blank inputs.
inline void script_cases(testing::FakeServer& server) {
  using json = nlohmann::json;
  json rules = json::array({
      {{"match", {{"route", "embeddings"}, {"blank_input", true}}},
       {"reply",
        {{"status", 400},
         {"json",
          {{"error",
            {{"message", "'$.input' is invalid."}, {"type", "invalid_request_error"},
             {"param", nullptr}, {"code", nullptr}}}}}}}},
  });
  const auto chat_rule = [&](const char* prompt, const std::string& text, const char* reply) {
    rules.push_back({{"match", {{"route", "chat"}, {"text_contains", {prompt, text}}}},
                     {"reply", {{"content", reply}}}});
  };
  for (const GraphAddCase& c : graph_add_cases()) {
    chat_rule("extracts entities from text", c.query, c.query_entities);
    for (const AddStep& add : c.adds) {
      chat_rule("extracts entities from text", add.text, add.entities);
      chat_rule("relationship extraction system", "Text: " + add.text, add.relations);
      chat_rule("graph memory manager", "New Information:\n" + add.text, add.deletions);
    }
  }
  server.script(rules);
}

struct Observation {
  std::vector<std::vector<std::string>> reported;
  std::set<std::string> found;
};

// Runs every case's adds and its search on the engine.
inline std::vector<Observation> observe(Runtime& rt, const MemoryEngine& engine,
                                        testing::FakeServer& server) {
  script_cases(server);
  std::vector<Observation> seen;
  for (const GraphAddCase& c : graph_add_cases()) {
    Observation o;
    for (const AddStep& add : c.adds) {
      const AddResult added = rt.block_on(engine.add({{"user", add.text, {}}}, c.user,
                                                     std::nullopt, std::nullopt, std::nullopt,
                                                     /*infer=*/false));
      std::vector<std::string> reported;
      for (const auto& r : added.relations) reported.push_back(triple(r));
      o.reported.push_back(std::move(reported));
    }
    const SearchResult result =
        rt.block_on(engine.search(c.query, c.user, std::nullopt, std::nullopt, 10, std::nullopt,
                                  false, std::nullopt, std::nullopt));
    for (const auto& r : result.relations) o.found.insert(triple(r));
    seen.push_back(std::move(o));
  }
  return seen;
}

// The checks of both stores: `stored_relations` gives every relation of a user's scope as
// "source relationship destination valid|invalid", `stored_names` every entity name.
inline void expect_table(const std::vector<Observation>& seen,
                         const std::function<std::set<std::string>(const std::string&)>&
                             stored_relations,
                         const std::set<std::string>& stored_names) {
  ASSERT_EQ(seen.size(), graph_add_cases().size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const GraphAddCase& c = graph_add_cases()[i];
    EXPECT_EQ(seen[i].reported, c.reported) << c.user;
    EXPECT_EQ(seen[i].found, c.found) << c.user;
    EXPECT_EQ(stored_relations(c.user), c.stored) << c.user;
  }
  EXPECT_EQ(stored_names, kStoredNames);
}

}  // namespace vyrn::store::graph_add_table
