// The add operation on real stores (FlatIndex, a SQLite history file, the in-memory graph
// store); the chat models and the embedder are scripted and record every request.

#include <vyrn/store/engine.hpp>

#include "../src/pipeline.hpp"
#include "../src/prompts.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/llm_json.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/time.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/graph/flat.hpp>
#include <vyrn/history/sqlite_history.hpp>
#include <vyrn/vector/flat_index.hpp>
#include "forked_child.hpp"
#include "runtime_errors.hpp"
#include "scratch_dir.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <set>
#include <deque>
#include <filesystem>
#include <future>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>
#include <variant>

namespace vyrn::store {
namespace {

using json = nlohmann::json;
using llm::ChatMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A chat model whose replies are computed from the request (or are scripted errors).
class ScriptedChat final : public llm::LlmClient {
 public:
  using Reply = std::function<std::string(const std::vector<ChatMessage>&)>;
  struct Request {
    std::vector<ChatMessage> messages;
    std::optional<llm::ResponseFormat> format;
  };

  void push(std::string reply) {
    steps_.emplace_back(Reply([r = std::move(reply)](const auto&) { return r; }));
  }
  void push(Reply reply) { steps_.emplace_back(std::move(reply)); }
  void push_error(Error e) { steps_.emplace_back(std::move(e)); }

  boost::asio::awaitable<std::string> chat(std::vector<ChatMessage> messages,
                                           std::optional<llm::ResponseFormat> format) override {
    std::variant<Reply, Error> step{Reply()};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({messages, format});
      if (steps_.empty()) throw std::logic_error("ScriptedChat: no reply left");
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (auto* e = std::get_if<Error>(&step)) throw *e;
    co_return std::get<Reply>(step)(messages);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::variant<Reply, Error>> steps_;
  std::vector<Request> requests_;
};

// Every text becomes {1, 0, 0} unless `reply` says otherwise; records the calls.
class ScriptedEmbedder final : public embedding::Embedder {
 public:
  std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)> reply =
      [](const std::vector<std::string>& texts) {
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0, 0});
      };

  awaitable<std::vector<std::vector<float>>> embed(std::vector<std::string> texts) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(texts);
    }
    co_return reply(texts);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// The in-memory index behind a seam: a read can fail, or be followed at once by a step of
// another writer (run before the read's caller resumes).
class HookedIndex final : public vector::VectorIndex {
 public:
  explicit HookedIndex(std::shared_ptr<vector::FlatIndex> inner) : inner_(std::move(inner)) {}

  std::optional<Error> get_error;
  std::function<awaitable<void>(Uuid)> after_get;  // runs once

  awaitable<void> insert(Uuid id, std::span<const float> v, json payload) override {
    co_await inner_->insert(id, v, std::move(payload));
  }
  awaitable<std::vector<vector::VectorSearchHit>> search(
      std::span<const float> query, std::size_t limit,
      const std::optional<MemoryFilter>& filter) override {
    co_return co_await inner_->search(query, limit, filter);
  }
  awaitable<void> remove(Uuid id) override { co_await inner_->remove(id); }
  awaitable<void> update(Uuid id, std::optional<std::span<const float>> v,
                         std::optional<json> payload) override {
    co_await inner_->update(id, v, std::move(payload));
  }
  awaitable<std::optional<vector::VectorEntry>> get(Uuid id) override {
    if (get_error) throw *get_error;
    auto entry = co_await inner_->get(id);
    if (after_get) {
      auto step = std::exchange(after_get, nullptr);
      co_await step(id);
    }
    co_return entry;
  }
  awaitable<std::vector<vector::ListedEntry>> list(const std::optional<MemoryFilter>& filter,
                                                   std::optional<std::size_t> limit) override {
    co_return co_await inner_->list(filter, limit);
  }
  awaitable<void> reset() override { co_await inner_->reset(); }
  using VectorIndex::set_payload_keys;
  awaitable<void> set_payload_keys(Uuid id, const json& seen,
                                   vector::PayloadKeys keys_of) override {
    co_await inner_->set_payload_keys(id, seen, std::move(keys_of));
  }

 private:
  std::shared_ptr<vector::FlatIndex> inner_;
};

const char* kNoEntities = R"({"entities": []})";

class Add : public ::testing::Test {
 protected:

  void build(bool with_graph = false) {
    index_ = std::make_shared<vector::FlatIndex>();
    hooked_ = std::make_shared<HookedIndex>(index_);
    auto history = rt_.block_on(history::SqliteHistory::create(db_));
    std::optional<GraphContext> graph;
    if (with_graph) {
      graph_store_ = std::make_shared<graph::FlatGraphStore>();
      graph = GraphContext{std::nullopt, graph_store_, graph_chat_, graph_embedder_};
    }
    engine_ = std::make_shared<MemoryEngine>(config_, chat_, embedder_, hooked_, history, nullptr,
                                             std::move(graph));
  }

  template <class T>
  T run(awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }
  template <class T>
  Error fails(awaitable<T> op) {
    return testing::expect_error(rt_, std::move(op));
  }

  AddResult add(std::vector<ChatMessage> messages, OptText user, OptText agent = {},
                OptText run_id = {}, std::optional<json> metadata = {}, bool infer = true) {
    return run(engine_->add(std::move(messages), std::move(user), std::move(agent),
                            std::move(run_id), std::move(metadata), infer));
  }

  Uuid put(json payload, std::vector<float> vec = {1, 0, 0}) {
    const Uuid id = new_memory_id();
    run(index_->insert(id, vec, std::move(payload)));
    return id;
  }
  json payload_of(const Uuid& id) {
    auto entry = run(index_->get(id));
    return entry ? entry->second : json();
  }

  // Makes every later history row whose new value is `value` fail inside SQLite.
  void refuse_history_of(const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON memory_history WHEN "
                            "NEW.new_value = '" + value +
                            "' BEGIN SELECT RAISE(ABORT, 'history refused'); END;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  Runtime rt_{2};
  testing::ScratchDir dir_;
  std::string db_ = dir_.file("history.db");
  MemoryEngineConfig config_{};
  std::shared_ptr<ScriptedChat> chat_ = std::make_shared<ScriptedChat>();
  std::shared_ptr<ScriptedChat> graph_chat_ = std::make_shared<ScriptedChat>();
  std::shared_ptr<ScriptedEmbedder> embedder_ = std::make_shared<ScriptedEmbedder>();
  std::shared_ptr<ScriptedEmbedder> graph_embedder_ = std::make_shared<ScriptedEmbedder>();
  std::shared_ptr<vector::FlatIndex> index_;
  std::shared_ptr<HookedIndex> hooked_;  // what the engine holds: index_ behind a seam
  std::shared_ptr<graph::FlatGraphStore> graph_store_;
  std::shared_ptr<MemoryEngine> engine_;
};

// The temporary id that the update prompt gives the memory with this text.
std::string temp_id_of(const std::string& prompt, const std::string& text) {
  const std::regex entry("\"id\": \"([0-9]+)\",\n    \"text\": \"" + text + "\"");
  std::smatch m;
  if (!std::regex_search(prompt, m, entry)) return "missing";
  return m[1];
}

// ---------------------------------------------------------------------------------------
// Raw add

TEST_F(Add, RawAddStoresEachNonSystemMessage) {
  build(/*with_graph=*/true);
  graph_chat_->push(R"({"entities": [{"entity": "alice", "entity_type": "person"},
                                     {"entity": "tea", "entity_type": "drink"}]})");
  graph_chat_->push(
      R"({"relations": [{"source": "alice", "relationship": "likes", "destination": "tea"}]})");
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);

  const json metadata{{"actor_id", "bob"}, {"topic", "t"}};
  const AddResult result = add({{"system", "be brief", {}},
                                {"user", "alice likes tea", {"http://img"}},
                                {"System", "not excluded", {}}},
                               "u1", std::nullopt, "r1", metadata, /*infer=*/false);

  ASSERT_EQ(result.results.size(), 2u);
  EXPECT_EQ(embedder_->calls(),
            (std::vector<std::vector<std::string>>{{"alice likes tea", "not excluded"}}));
  EXPECT_TRUE(chat_->requests().empty());  // images are ignored
  const json first = payload_of(result.results[0].id);
  const json second = payload_of(result.results[1].id);
  EXPECT_EQ(result.results[0], (MemoryActionResult{result.results[0].id, MemoryAction::add,
                                                   std::nullopt, "alice likes tea"}));
  EXPECT_EQ(first["text"], "alice likes tea");
  EXPECT_EQ(first["role"], "user");
  EXPECT_EQ(second["role"], "System");
  EXPECT_EQ(first["user_id"], "u1");
  EXPECT_TRUE(first["agent_id"].is_null());
  EXPECT_EQ(first["run_id"], "r1");
  EXPECT_EQ(first["metadata"], metadata);
  EXPECT_FALSE(first.contains("memory_type"));
  EXPECT_EQ(first["created_at"], second["created_at"]);  // one timestamp per add
  EXPECT_EQ(first["created_at"], first["last_accessed_at"]);

  const auto rows = run(engine_->history(result.results[0].id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, MemoryAction::add);
  EXPECT_FALSE(rows[0].old_value);
  EXPECT_EQ(rows[0].new_value, "alice likes tea");
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].actor_id, "bob");

  // The graph side gets the contents without roles, under the ids only. The graph holds
  // no relation but the add's own, so there is nothing to ask the model to delete.
  const auto graph_requests = graph_chat_->requests();
  ASSERT_EQ(graph_requests.size(), 2u);
  EXPECT_EQ(graph_requests[0].messages.back().content, "alice likes tea\nnot excluded");
  EXPECT_THAT(result.relations,
              ElementsAre(graph::GraphRelation{"alice", "likes", "tea", std::nullopt}));

  const auto done = capture->events_with_message("raw memories stored");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "vyrn_store::add");
  EXPECT_EQ(done[0].field("count"), "2");
  EXPECT_EQ(done[0].field("infer"), "false");
  EXPECT_EQ(done[0].span_name, "add");
  const auto spans = capture->spans();
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans[0].name, "add");
  EXPECT_EQ(spans[0].field("user_id"), "Some(\"u1\")");
  EXPECT_EQ(spans[0].field("agent_id"), "None");
  EXPECT_EQ(spans[0].field("infer"), "false");
  EXPECT_EQ(spans[0].field("msg_count"), "3");
}

// A child forked while the parent's adds run without pause (ids made, history rows
// written, spans logged) builds an engine of its own on an in-memory history and adds
// there within 2 s: it finds no lock of the whole process held by a thread of its parent.
TEST_F(Add, AChildForkedWhileAddsRunAddsOnAnEngineOfItsOwn) {
  VYRN_SKIP_WHERE_A_CHILD_STARTS_THREADS();
  constexpr int kForks = 100;
  constexpr int kLanes = 8;
  db_ = ":memory:";  // no file to wait for: the more adds, the more locks held at a fork
  build();
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber scoped(capture);
  std::atomic<bool> stop{false};
  std::latch adding(kLanes);
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) {
    lanes.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        add({{"user", "note " + std::to_string(i) + "." + std::to_string(n), {}}}, "u", {}, {},
            {}, /*infer=*/false);
        if (n == 0) adding.count_down();
        if (n % 64 == 0) capture->clear();  // bounded memory
      }
    });
  }
  adding.wait();
  testing::ChildCounts counts;
  for (int i = 0; i < kForks; ++i) {
    counts.add(testing::in_forked_child([&] {
      Runtime runtime(1);
      const MemoryEngine engine(config_, std::make_shared<ScriptedChat>(),
                                std::make_shared<ScriptedEmbedder>(),
                                std::make_shared<vector::FlatIndex>(),
                                runtime.block_on(history::SqliteHistory::create(":memory:")),
                                nullptr, std::nullopt);
      const AddResult added = runtime.block_on(engine.add(
          {{"user", "in the child", {}}}, "c", {}, {}, {}, /*infer=*/false));
      if (added.results.size() != 1) return false;
      const auto rows = runtime.block_on(engine.history(added.results[0].id));
      return rows.size() == 1 && rows[0].new_value == "in the child";
    }));
  }
  stop = true;
  for (auto& lane : lanes) lane.join();
  EXPECT_EQ(counts, (testing::ChildCounts{kForks, 0, 0}));
}

TEST_F(Add, NothingToStoreAndScopeCheck) {
  build(true);
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);

  EXPECT_EQ(add({}, "u1", {}, {}, {}, false), AddResult{});
  EXPECT_EQ(add({{"system", "only rules", {}}}, "", {}, {}, {}, false), AddResult{});
  EXPECT_TRUE(capture->events_with_message("raw memories stored").empty());

  for (bool infer : {false, true}) {
    const Error e = fails(engine_->add({{"user", "hi", {}}}, {}, {}, {}, {}, infer));
    EXPECT_EQ(e.to_string(),
              "Configuration error: add requires at least one of user_id, agent_id, or run_id");
  }
  EXPECT_TRUE(embedder_->calls().empty());
  EXPECT_TRUE(chat_->requests().empty());
  EXPECT_TRUE(graph_chat_->requests().empty());
}

TEST_F(Add, RawAddFailures) {
  build(true);
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);

  // An embedding reply with fewer vectors than messages stores nothing.
  embedder_->reply = [](const auto&) { return std::vector<std::vector<float>>{{1, 0, 0}}; };
  EXPECT_EQ(fails(engine_->add({{"user", "a", {}}, {"user", "b", {}}}, "u1", {}, {}, {}, false))
                .kind(),
            ErrorKind::Embedding);
  EXPECT_TRUE(run(index_->list(std::nullopt, std::nullopt)).empty());

  // A failing graph side is logged; the memories are reported.
  embedder_->reply = [](const auto& texts) {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0, 0});
  };
  graph_chat_->push_error(Error::llm("graph model down"));
  const AddResult result = add({{"user", "a", {}}}, "u1", {}, {}, {}, false);
  EXPECT_EQ(result.results.size(), 1u);
  EXPECT_TRUE(result.relations.empty());
  const auto warned = capture->events_with_message("graph extraction failed during raw add");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, tracing::Level::Warn);
  EXPECT_EQ(warned[0].field("error"), "LLM error: graph model down");

  // A failing history write leaves that message's vector without a row.
  refuse_history_of("boom");
  const Error e = fails(engine_->add({{"user", "ok", {}}, {"user", "boom", {}}, {"user", "late", {}}},
                                     "u2", {}, {}, {}, false));
  EXPECT_THAT(e.to_string(), HasSubstr("history refused"));
  std::vector<std::string> texts;
  for (const auto& [id, payload] : run(index_->list(new_scope_filter("u2", {}, {}), {})))
    texts.push_back(payload["text"]);
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("boom", "ok"));
}

// ---------------------------------------------------------------------------------------
// Fact extraction

TEST_F(Add, FactExtractionRequest) {
  build();
  chat_->push(R"({"facts": []})");
  EXPECT_EQ(add({{"user", "hi", {}}, {"assistant", "hello", {}}}, "u1"), AddResult{});

  const auto requests = chat_->requests();
  ASSERT_EQ(requests.size(), 1u);  // no facts: no update request
  EXPECT_TRUE(embedder_->calls().empty());
  const auto& messages = requests[0].messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], ChatMessage::system(std::string(prompts::kUserFactExtractionPrompt) +
                                             "\nToday's date is " + today_date() + "."));
  EXPECT_EQ(messages[1], ChatMessage::user("Input:\nuser: hi\nassistant: hello"));
  EXPECT_EQ(requests[0].format, llm::ResponseFormat::json_object());
  EXPECT_THAT(std::string(prompts::kUserFactExtractionPrompt), StartsWith("You are a Personal"));
  EXPECT_EQ(prompts::kUserFactExtractionPrompt.back(), '\n');
  EXPECT_EQ(prompts::kAgentFactExtractionPrompt.back(), '\n');
}

TEST(FactExtraction, PromptChoiceAndFactTypes) {
  const std::vector<ChatMessage> with_assistant{{"user", "a", {}}, {"assistant", "b", {}}};
  const std::vector<ChatMessage> capital{{"Assistant", "b", {}}};
  const std::vector<ChatMessage> without{{"user", "a", {}}, {"system", "b", {}}};
  EXPECT_TRUE(has_assistant_message("a1", with_assistant));
  EXPECT_TRUE(has_assistant_message("", with_assistant));
  EXPECT_FALSE(has_assistant_message(std::nullopt, with_assistant));
  EXPECT_FALSE(has_assistant_message("a1", without));
  EXPECT_FALSE(has_assistant_message("a1", capital));

  const FactExtractionOutput out = parse_llm_json<FactExtractionOutput>(
      R"({"facts": ["plain", {"text": "p", "category": "Procedural"},
                    {"text": "m", "category": "mood"}, {"text": "n"}]})",
      ErrorKind::Serialization);
  std::vector<ExtractedFact> facts;
  for (const auto& f : out.facts) facts.push_back(fact_text_and_type(f));
  EXPECT_THAT(facts, ElementsAre(ExtractedFact{"plain", MemoryType::factual},
                                 ExtractedFact{"p", MemoryType::procedural},
                                 ExtractedFact{"m", MemoryType::factual},
                                 ExtractedFact{"n", MemoryType::factual}));
}

TEST_F(Add, PromptSelectionOnTheWire) {
  const std::vector<ChatMessage> conversation{{"user", "a", {}}, {"assistant", "b", {}}};
  build();
  chat_->push(R"({"facts": []})");
  add(conversation, "u1", "a1");
  EXPECT_THAT(chat_->requests()[0].messages[0].content,
              StartsWith(std::string(prompts::kAgentFactExtractionPrompt)));

  // A custom prompt, even an empty one, replaces both built-in prompts.
  config_.custom_fact_extraction_prompt = "";
  chat_ = std::make_shared<ScriptedChat>();
  build();
  chat_->push(R"({"facts": []})");
  add(conversation, "u1", "a1");
  EXPECT_EQ(chat_->requests()[0].messages[0].content,
            "\nToday's date is " + today_date() + ".");
}

TEST_F(Add, UnreadableExtractionReplyFailsTheAdd) {
  build(true);
  for (const char* reply : {R"({"fact": []})", R"({"facts": [3]})", "not json"}) {
    chat_->push(reply);
    graph_chat_->push(kNoEntities);
    const Error e = fails(engine_->add({{"user", "hi", {}}}, "u1", {}, {}, {}, true));
    EXPECT_EQ(e.kind(), ErrorKind::Serialization) << reply;
    EXPECT_THAT(e.message(), StartsWith("JSON parse error: "));
    EXPECT_THAT(e.message(), ::testing::EndsWith(std::string("\nRaw: ") + reply));
  }
  EXPECT_TRUE(embedder_->calls().empty());
  EXPECT_TRUE(run(index_->list(std::nullopt, std::nullopt)).empty());
}

// ---------------------------------------------------------------------------------------
// Related memories, the update request and the decisions

json stored(const std::string& text, OptText agent = std::nullopt) {
  return new_memory_payload(text, "u1", agent, std::nullopt, json{{"old", true}},
                            "2024-01-01T00:00:00Z", std::nullopt);
}

TEST_F(Add, InferredAddAppliesEveryDecisionKind) {
  build();
  json keep_payload = stored("m0 keep", "a1");
  keep_payload["access_count"] = 4;
  keep_payload["memory_type"] = "procedural";
  const Uuid m0 = put(keep_payload);
  const Uuid m1 = put(stored("m1 gone"));
  const Uuid m2 = put(stored("m2 same", "a1"));
  const Uuid other = put(new_memory_payload("other scope", "u9", {}, {}, {}, "t", {}));

  chat_->push(R"({"facts": [{"text": "likes tea", "category": "preference"},
                            {"text": "m0 better", "category": "episodic"},
                            "say \"hi\"\nbye"]})");
  std::string update_prompt;
  chat_->push([&](const std::vector<ChatMessage>& messages) {
    update_prompt = messages.at(0).content;
    const std::string t0 = temp_id_of(update_prompt, "m0 keep");
    const std::string t1 = temp_id_of(update_prompt, "m1 gone");
    const std::string t2 = temp_id_of(update_prompt, "m2 same");
    return json{{"memory",
                 {{{"id", t0}, {"text", "likes tea"}, {"event", "ADD"}},
                  {{"id", t0}, {"text", "m0 better"}, {"event", "UPDATE"}, {"old_memory", "m0 as seen"}},
                  {{"id", t1}, {"text", "m1 as seen"}, {"event", "DELETE"}},
                  {{"id", t2}, {"text", "m2 same"}, {"event", "NONE"}},
                  {{"id", "7"}, {"text", "invented"}, {"event", "UPDATE"}},
                  {{"id", "7"}, {"text", "invented"}, {"event", "DELETE"}}}}}
        .dump();
  });
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber scoped(capture);

  const json metadata{{"k", "v"}};
  // Only the user id: the scope takes in memories of any agent, and the NONE decision
  // has no session id to write.
  const AddResult result = add({{"user", "I like tea", {}}}, "u1", {}, {}, metadata);

  // The request: every in-scope memory once, the facts escaped, the built-in prompt.
  const auto requests = chat_->requests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].messages.size(), 1u);
  EXPECT_EQ(requests[1].messages[0].role, "user");
  EXPECT_EQ(requests[1].format, llm::ResponseFormat::json_object());
  EXPECT_THAT(update_prompt, StartsWith(std::string(prompts::kMemoryUpdatePrompt) +
                                        "\n\nBelow is the current content of my memory:\n\n```\n[\n"
                                        "  {\n    \"id\": \""));
  EXPECT_THAT(update_prompt,
              HasSubstr("```\n[\"likes tea\",\"m0 better\",\"say \\\"hi\\\"\\nbye\"]\n```\n"));
  EXPECT_THAT(update_prompt, ::testing::Not(HasSubstr("other scope")));
  std::set<std::string> temp_ids{temp_id_of(update_prompt, "m0 keep"),
                                 temp_id_of(update_prompt, "m1 gone"),
                                 temp_id_of(update_prompt, "m2 same")};
  EXPECT_EQ(temp_ids, (std::set<std::string>{"0", "1", "2"}));
  // One call for all facts, then one per ADD and UPDATE.
  EXPECT_EQ(embedder_->calls(), (std::vector<std::vector<std::string>>{
                                    {"likes tea", "m0 better", "say \"hi\"\nbye"},
                                    {"likes tea"},
                                    {"m0 better"}}));

  ASSERT_EQ(result.results.size(), 3u);
  const Uuid added = result.results[0].id;
  EXPECT_NE(added, m0);
  EXPECT_EQ(result.results[0],
            (MemoryActionResult{added, MemoryAction::add, std::nullopt, "likes tea"}));
  // The old values are the stored texts, not what the model says it saw.
  EXPECT_EQ(result.results[1],
            (MemoryActionResult{m0, MemoryAction::update, "m0 keep", "m0 better"}));
  EXPECT_EQ(result.results[2],
            (MemoryActionResult{m1, MemoryAction::remove, "m1 gone", std::nullopt}));
  EXPECT_TRUE(result.relations.empty());

  const json a = payload_of(added);
  EXPECT_EQ(a["memory_type"], "preference");
  EXPECT_EQ(a["metadata"], metadata);
  EXPECT_TRUE(a["agent_id"].is_null());
  EXPECT_EQ(a["access_count"], 0);

  const json u = payload_of(m0);
  EXPECT_EQ(u["text"], "m0 better");
  EXPECT_EQ(u["access_count"], 5);
  EXPECT_EQ(u["memory_type"], "procedural");  // the stored type wins over the fact's
  EXPECT_EQ(u["created_at"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(u["metadata"], metadata);
  EXPECT_EQ(u["agent_id"], "a1");  // the add gives no agent id: the stored one stays
  EXPECT_EQ(u["updated_at"], a["created_at"]);  // one timestamp per add

  EXPECT_FALSE(run(index_->get(m1)));

  EXPECT_EQ(payload_of(m2), stored("m2 same", "a1"));
  EXPECT_EQ(payload_of(other)["text"], "other scope");

  const auto add_rows = run(engine_->history(added));
  ASSERT_EQ(add_rows.size(), 1u);
  EXPECT_EQ(add_rows[0].new_value, "likes tea");
  const auto update_rows = run(engine_->history(m0));
  ASSERT_EQ(update_rows.size(), 1u);
  EXPECT_EQ(update_rows[0].action, MemoryAction::update);
  EXPECT_EQ(update_rows[0].old_value, "m0 keep");  // the stored text, not the model's
  EXPECT_EQ(update_rows[0].created_at, "2024-01-01T00:00:00Z");
  const auto delete_rows = run(engine_->history(m1));
  ASSERT_EQ(delete_rows.size(), 1u);
  EXPECT_EQ(delete_rows[0].action, MemoryAction::remove);
  EXPECT_EQ(delete_rows[0].old_value, "m1 gone");  // the stored text, the only copy left
  EXPECT_FALSE(delete_rows[0].new_value);
  EXPECT_EQ(delete_rows[0].created_at, "2024-01-01T00:00:00Z");  // from the stored payload
  EXPECT_TRUE(delete_rows[0].is_deleted);
  EXPECT_TRUE(run(engine_->history(m2)).empty());

  EXPECT_EQ(capture->events_with_message("extracted facts").at(0).field("count"), "3");
  EXPECT_TRUE(capture->events_with_message("updated session IDs on NONE action").empty());
  const auto response = capture->events_with_message("memory update response");
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].target, "vyrn_store::pipeline");
  const auto done = capture->events_with_message("memory operations completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("count"), "3");
  EXPECT_EQ(done[0].field("relations"), "0");
}

TEST_F(Add, EmptyMemoryAndSessionIdRules) {
  build();
  // No stored memory: the empty section, and the model's ADD stores the fact.
  chat_->push(R"({"facts": ["f"]})");
  chat_->push(R"({"memory": [{"id": "0", "text": "f", "event": "ADD"}]})");
  const AddResult first = add({{"user", "x", {}}}, "u1");
  EXPECT_THAT(chat_->requests()[1].messages[0].content,
              HasSubstr("\n\nCurrent memory is empty.\n\nThe new retrieved facts"));
  ASSERT_EQ(first.results.size(), 1u);
  const Uuid id = first.results[0].id;
  EXPECT_EQ(payload_of(id)["memory_type"], "factual");

  // NONE: with only a user id, or with the stored agent id, nothing is written; a new run
  // id is written with the time, the vector kept. A payload that is no object stays.
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber scoped(capture);
  const Uuid odd = put(json::array({1}));
  const TempIdMap map{{"0", id}, {"1", odd}};
  const MemoryUpdateResponse none{{{"0", "f", MemoryAction::none, std::nullopt},
                                   {"1", "f", MemoryAction::none, std::nullopt}}};
  const auto apply = [&](OptText agent, OptText run_id) {
    return run(apply_memory_decisions(*engine_, none, map, {},
                                      AddScope{"u1", std::move(agent), std::move(run_id), {}}));
  };
  json before = payload_of(id);
  EXPECT_TRUE(apply(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(payload_of(id), before);
  before["agent_id"] = "a1";
  before["updated_at"] = "2024-01-01T00:00:00Z";
  run(index_->update(id, std::nullopt, before));
  EXPECT_TRUE(apply("a1", std::nullopt).empty());
  EXPECT_EQ(payload_of(id), before);
  EXPECT_TRUE(capture->events_with_message("updated session IDs on NONE action").empty());

  EXPECT_TRUE(apply("a1", "r2").empty());
  const auto entry = run(index_->get(id));
  EXPECT_EQ(entry->second["run_id"], "r2");
  EXPECT_EQ(entry->second["agent_id"], "a1");
  EXPECT_NE(entry->second["updated_at"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(entry->first, (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(payload_of(odd), json::array({1}));
  EXPECT_TRUE(run(engine_->history(id)).size() == 1u);  // the ADD row only
  const auto retagged = capture->events_with_message("updated session IDs on NONE action");
  ASSERT_EQ(retagged.size(), 1u);
  EXPECT_EQ(retagged[0].field("id"), id.to_string());
  EXPECT_EQ(retagged[0].target, "vyrn_store::add");
}

TEST_F(Add, DecisionWritesFailMidway) {
  build();
  refuse_history_of("second");
  chat_->push(R"({"facts": ["first", "second", "third"]})");
  chat_->push(R"({"memory": [{"id": "0", "text": "first", "event": "ADD"},
                             {"id": "1", "text": "second", "event": "ADD"},
                             {"id": "2", "text": "third", "event": "ADD"}]})");
  const Error e = fails(engine_->add({{"user", "x", {}}}, "u1", {}, {}, {}, true));
  EXPECT_THAT(e.to_string(), HasSubstr("history refused"));
  std::vector<std::string> texts;
  for (const auto& [id, payload] : run(index_->list(std::nullopt, std::nullopt)))
    texts.push_back(payload["text"]);
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("first", "second"));  // the third was never reached

  // An ADD whose embedding reply holds no vector stores nothing.
  chat_->push(R"({"facts": ["fourth"]})");
  chat_->push(R"({"memory": [{"id": "0", "text": "fourth", "event": "ADD"}]})");
  embedder_->reply = [](const std::vector<std::string>& texts) {
    if (texts.size() == 1 && texts[0] == "fourth") return std::vector<std::vector<float>>{};
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0, 0});
  };
  // The fact embedding call gets the same text and is refused first: nothing is searched.
  EXPECT_EQ(fails(engine_->add({{"user", "x", {}}}, "u1", {}, {}, {}, true)).kind(),
            ErrorKind::Embedding);
  EXPECT_EQ(run(index_->list(std::nullopt, std::nullopt)).size(), 2u);
}

TEST_F(Add, EmbeddingRepliesThatDoNotLineUpFailBeforeAnyWrite) {
  using Vectors = std::vector<std::vector<float>>;
  using Reply = std::function<Vectors(const std::vector<std::string>&)>;
  const auto normal = [](const std::vector<std::string>& texts) {
    return Vectors(texts.size(), std::vector<float>{1, 0, 0});
  };
  // The decision's own embedding call is the only one with the text "new".
  const Reply empty_for_new = [normal](const std::vector<std::string>& texts) {
    return texts == std::vector<std::string>{"new"} ? Vectors{{}} : normal(texts);
  };
  struct Case {
    const char* name;
    bool infer;
    const char* decision;  // on the stored memory, temporary id "0"
    Reply reply;
    std::size_t chat_calls;
  };
  const std::vector<Case> cases = {
      {"raw add, a vector too many", false, "",
       [normal](const auto& texts) {
         Vectors v = normal(texts);
         v.push_back({1, 0, 0});
         return v;
       },
       0},
      {"raw add, an empty vector", false, "",
       [normal](const auto& texts) {
         Vectors v = normal(texts);
         v.back().clear();
         return v;
       },
       0},
      {"related memories, a vector short", true,
       R"({"id": "0", "text": "new", "event": "ADD"})",
       [normal](const auto& texts) {
         Vectors v = normal(texts);
         v.pop_back();
         return v;
       },
       1},
      {"ADD, an empty vector", true, R"({"id": "0", "text": "new", "event": "ADD"})",
       empty_for_new, 2},
      {"UPDATE, an empty vector", true, R"({"id": "0", "text": "new", "event": "UPDATE"})",
       empty_for_new, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_ = std::make_shared<ScriptedChat>();
    build();
    const Uuid m0 = put(stored("m0"));
    const json before = payload_of(m0);
    embedder_->reply = c.reply;
    chat_->push(R"({"facts": ["f1", "f2"]})");
    chat_->push(std::string(R"({"memory": [)") + c.decision + "]}");

    const Error e = fails(
        engine_->add({{"user", "a", {}}, {"user", "b", {}}}, "u1", {}, {}, {}, c.infer));
    EXPECT_EQ(e.kind(), ErrorKind::Embedding);
    const auto listed = run(index_->list(std::nullopt, std::nullopt));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].second, before);
    EXPECT_TRUE(run(engine_->history(m0)).empty());
    EXPECT_EQ(chat_->requests().size(), c.chat_calls);
  }
}

TEST_F(Add, UpdateChangesWhatTheAddGivesAndKeepsTheRest) {
  build();
  json payload = raw_memory_payload("m0 old", "user", "u1", "a1", "r1",
                                    json{{"actor_id", "bob"}, {"topic", "t"}},
                                    "2024-01-01T00:00:00Z");
  payload["access_count"] = 4;
  payload["memory_type"] = "procedural";
  payload["custom"] = "kept";
  const Uuid m0 = put(payload);

  // The add gives only a user id and no metadata.
  chat_->push(R"({"facts": ["m0 new"]})");
  chat_->push(R"({"memory": [{"id": "0", "text": "m0 new", "event": "UPDATE",
                              "old_memory": "m0 as the model saw it"}]})");
  const AddResult result = add({{"user", "x", {}}}, "u1");
  EXPECT_THAT(result.results,
              ElementsAre(MemoryActionResult{m0, MemoryAction::update, "m0 old", "m0 new"}));
  json after = payload_of(m0);
  json expected = payload;
  expected["text"] = "m0 new";
  expected["access_count"] = 5;
  expected["updated_at"] = after["updated_at"];
  expected["last_accessed_at"] = after["updated_at"];
  EXPECT_EQ(after, expected);
  EXPECT_NE(after["updated_at"], "2024-01-01T00:00:00Z");
  // Still in its agent's and run's scope.
  EXPECT_EQ(run(engine_->get_all({}, "a1", "r1", {}, {})).size(), 1u);
  const auto rows = run(engine_->history(m0));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].old_value, "m0 old");
  EXPECT_EQ(rows[0].role, "user");  // the extra fields come from the resulting payload
  EXPECT_EQ(rows[0].actor_id, "bob");

  // Metadata given by the add replaces the stored metadata; the rest still stays.
  chat_->push(R"({"facts": ["m0 newer"]})");
  chat_->push(R"({"memory": [{"id": "0", "text": "m0 newer", "event": "UPDATE"}]})");
  add({{"user", "x", {}}}, "u1", {}, "r1", json{{"k", "v"}});
  after = payload_of(m0);
  EXPECT_EQ(after["metadata"], (json{{"k", "v"}}));
  EXPECT_EQ(after["agent_id"], "a1");
  EXPECT_EQ(after["run_id"], "r1");
  EXPECT_EQ(after["role"], "user");
  EXPECT_EQ(after["custom"], "kept");
  EXPECT_EQ(after["access_count"], 6);

  // The count stops at the largest one a reader takes instead of wrapping to 0.
  for (const std::uint64_t count : {4294967294ull, 4294967295ull, 4294967296ull}) {
    SCOPED_TRACE(count);
    json near_max = payload_of(m0);
    near_max["access_count"] = count;
    run(index_->update(m0, std::nullopt, near_max));
    chat_->push(R"({"facts": ["m0 again"]})");
    chat_->push(R"({"memory": [{"id": "0", "text": "m0 again", "event": "UPDATE"}]})");
    add({{"user", "x", {}}}, "u1");
    EXPECT_EQ(payload_of(m0)["access_count"], 4294967295ull);
    EXPECT_EQ(run(engine_->get(m0)).access_count, 4294967295u);
  }
}

TEST_F(Add, AFailedReadOfTheStoredMemoryFailsUpdateAndDelete) {
  build();
  json payload = stored("m0");
  payload["access_count"] = 7;
  payload["memory_type"] = "episodic";
  const Uuid m0 = put(payload);
  const json before = payload_of(m0);
  for (const char* event : {"UPDATE", "DELETE"}) {
    SCOPED_TRACE(event);
    chat_->push(R"({"facts": ["m0 new"]})");
    chat_->push(std::string(R"({"memory": [{"id": "0", "text": "m0 new", "event": ")") + event +
                "\"}]}");
    hooked_->get_error = Error::vector_store("index unreachable");
    const Error e = fails(engine_->add({{"user", "x", {}}}, "u1", {}, {}, {}, true));
    hooked_->get_error.reset();
    EXPECT_EQ(e.to_string(), "Vector store error: index unreachable");
    EXPECT_EQ(payload_of(m0), before);
    EXPECT_TRUE(run(engine_->history(m0)).empty());
  }
}

TEST_F(Add, DecisionsOnAMemoryGoneSinceRetrievalKeepTheModelsTexts) {
  build();
  const Uuid gone = new_memory_id();  // offered to the model, deleted since
  const TempIdMap map{{"0", gone}};
  const MemoryUpdateResponse response{{{"0", "said text", MemoryAction::remove, std::nullopt},
                                       {"0", "new text", MemoryAction::update, "claimed"}}};
  const Error e = fails(apply_memory_decisions(*engine_, response, map, {}, AddScope{"u1", {}, {}, {}}));
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);  // the update of a missing entry
  const auto rows = run(engine_->history(gone));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, MemoryAction::remove);
  EXPECT_EQ(rows[0].old_value, "said text");
  EXPECT_TRUE(rows[0].is_deleted);
}

TEST_F(Add, NoneKeepsAnUpdateThatLandsBetweenItsReadAndItsWrite) {
  build();
  const Uuid id = put(stored("old text", "a1"), {1, 0, 0});
  // Another add rewrites the memory right after the NONE decision has read it.
  hooked_->after_get = [this](Uuid read) -> awaitable<void> {
    json rewritten = (co_await index_->get(read))->second;
    rewritten["text"] = "new text";
    const std::vector<float> vector{0, 1, 0};
    co_await index_->update(read, std::span<const float>(vector), std::move(rewritten));
  };
  const TempIdMap map{{"0", id}};
  const MemoryUpdateResponse none{{{"0", "old text", MemoryAction::none, std::nullopt}}};
  EXPECT_TRUE(
      run(apply_memory_decisions(*engine_, none, map, {}, AddScope{"u1", "a1", "r2", {}})).empty());
  const auto entry = run(index_->get(id));
  EXPECT_EQ(entry->second["text"], "new text");
  EXPECT_EQ(entry->first, (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(entry->second["run_id"], "r2");
  EXPECT_NE(entry->second["updated_at"], "2024-01-01T00:00:00Z");
}

TEST_F(Add, UnreadableDecisionReplyWritesNothing) {
  build();
  put(stored("m"));
  chat_->push(R"({"facts": ["f"]})");
  const std::string reply = R"(Sure: ```json
{"memory": [{"id": "0", "text": "f", "event": "ADD"}]}```)";
  chat_->push(reply);
  const Error e = fails(engine_->add({{"user", "x", {}}}, "u1", {}, {}, {}, true));
  EXPECT_EQ(e.kind(), ErrorKind::Serialization);
  EXPECT_THAT(e.message(), StartsWith("Failed to parse memory update response: "));
  EXPECT_THAT(e.message(), ::testing::EndsWith("\nRaw: " + reply));
  EXPECT_EQ(run(index_->list(std::nullopt, std::nullopt)).size(), 1u);
}

TEST(UpdateReply, ReadingRules) {
  const MemoryDecision add{"0", "t", MemoryAction::add, std::nullopt};
  struct Case {
    std::string reply;
    std::optional<MemoryUpdateResponse> read;  // nothing: unreadable
  };
  const std::vector<Case> cases = {
      {R"({"memory": [{"id": "0", "text": "t", "event": "ADD"}]})", MemoryUpdateResponse{{add}}},
      {"```json\n{\"memory\": [{\"id\": \"0\", \"text\": \"t\", \"event\": \"ADD\"}]}\n```",
       MemoryUpdateResponse{{add}}},
      {R"({"memory": [{"id": "0", "text": "t", "event": {"ADD": null}, "old_memory": null}]})",
       MemoryUpdateResponse{{add}}},
      {R"([[["1", "t", "UPDATE", "o"]]])",
       MemoryUpdateResponse{{{"1", "t", MemoryAction::update, "o"}}}},
      {R"({"memory": [], "extra": 1})", MemoryUpdateResponse{}},
      {R"({"memory": [{"id": "0", "text": "t", "event": "add"}]})", std::nullopt},
      {R"({"memory": [{"id": 0, "text": "t", "event": "ADD"}]})", std::nullopt},
      {R"({"memory": [{"id": "0", "text": null, "event": "ADD"}]})", std::nullopt},
      {R"({"memory": [{"id": "0", "id": "1", "text": "t", "event": "ADD"}]})", std::nullopt},
      {R"({"memory": [{"id": "0", "text": "t", "event": {"ADD": 1}}]})", std::nullopt},
      {R"({"decisions": []})", std::nullopt},
      {"Here you go:\n```json\n{\"memory\": []}\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.read) {
      EXPECT_EQ(parse_update_response(c.reply), *c.read) << c.reply;
      continue;
    }
    try {
      parse_update_response(c.reply);
      ADD_FAILURE() << "read: " << c.reply;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Serialization) << c.reply;
      EXPECT_THAT(e.message(), ::testing::EndsWith("\nRaw: " + c.reply));
    }
  }
  try {
    parse_update_response(R"({"memory": [{"id": "0", "text": "t", "event": "add"}]})");
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("unknown variant `add`, expected one of `ADD`"));
  }
}

TEST(UpdateRequest, PromptAndMerge) {
  const std::string facts = R"(["a"])";
  const std::string built = build_update_prompt(std::nullopt, "[]", facts);
  EXPECT_EQ(built.size(), prompts::kMemoryUpdatePrompt.size() + 1149 +
                              std::string("Current memory is empty.").size() + facts.size());
  EXPECT_THAT(built, ::testing::EndsWith(
                         "\n\nDo not return anything except the JSON format."));
  EXPECT_THAT(built, HasSubstr("mentioned in the triple backticks."));
  EXPECT_THAT(built, HasSubstr("\n\n```\n[\"a\"]\n```\n\nYou must return your response in the "
                               "following JSON structure only:\n\n{\n    \"memory\" : [\n"));
  EXPECT_THAT(built, HasSubstr("            \"old_memory\" : \"<Old memory content, required only "
                               "for UPDATE>\"\n        }\n    ]\n}\n\nFollow"));
  EXPECT_EQ(prompts::kMemoryUpdatePrompt.back(), '\n');

  // A custom base, even an empty one, keeps the section, the facts and the contract.
  const std::string custom = build_update_prompt(std::string(), "[1]", "[]");
  EXPECT_THAT(custom, StartsWith("\n\nBelow is the current content of my memory:\n\n```\n[1]\n```"
                                 "\n\nThe new retrieved facts"));

  // One memory found by three searches is one entry; a strictly better score replaces
  // its text, an equal or NaN score does not.
  const Uuid a = new_memory_id();
  const Uuid b = new_memory_id();
  const Uuid c = new_memory_id();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto merged = merge_existing_memories({{"a1", a, 0.5f},
                                               {"b1", b, 0.2f},
                                               {"a2", a, 0.5f},
                                               {"c1", c, nan},
                                               {"a3", a, nan},
                                               {"b2", b, 0.9f},
                                               {"c2", c, 0.3f}});
  ASSERT_EQ(merged.size(), 3u);
  std::map<Uuid, std::string> by_id(merged.begin(), merged.end());
  EXPECT_EQ(by_id[a], "a1");
  EXPECT_EQ(by_id[b], "b2");
  EXPECT_EQ(by_id[c], "c1");
  const auto two = merge_existing_memories({{"a1", a, 0.5f}, {"b1", b, 0.2f}});
  const auto [old_memory, map] = assign_temp_ids(two);
  EXPECT_EQ(write_json_pretty(old_memory),
            "[\n  {\n    \"id\": \"0\",\n    \"text\": \"" + two[0].second +
                "\"\n  },\n  {\n    \"id\": \"1\",\n    \"text\": \"" + two[1].second +
                "\"\n  }\n]");
  EXPECT_EQ(resolve_temp_id(map, "1"), two[1].first);
  EXPECT_FALSE(resolve_temp_id(map, "01"));
  EXPECT_FALSE(resolve_temp_id(map, "2"));
}

TEST_F(Add, RetrievalSkipsTextlessHitsAndDecays) {
  config_.decay = DecayConfig{};
  config_.decay->enabled = true;
  build();
  json old = stored("old");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  old["last_accessed_at"] = format_timestamp(now - 604800);
  const Uuid old_id = put(old);
  json timeless = stored("timeless");
  for (const char* key : {"created_at", "updated_at", "last_accessed_at"}) timeless.erase(key);
  const Uuid timeless_id = put(timeless);
  json numeric = stored("x");
  numeric["text"] = 5;
  put(numeric);

  const std::vector<ExtractedFact> facts{{"f", MemoryType::factual}};
  const auto found = run(retrieve_existing_memories(*engine_, facts, new_scope_filter("u1", {}, {})));
  ASSERT_EQ(found.size(), 2u);
  for (const auto& m : found) {
    if (m.id == old_id) {
      EXPECT_NEAR(m.score, 0.43109149705429817, 2e-6);
    } else {
      EXPECT_EQ(m.id, timeless_id);
      EXPECT_EQ(m.score, 1.0f);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Vision and the graph side

TEST_F(Add, VisionDescribesMessagesWithImages) {
  config_.llm.enable_vision = true;
  build();
  chat_->push("a red door");
  chat_->push("a cat");
  chat_->push_error(Error::llm("vision refused"));
  chat_->push(R"({"facts": []})");
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);

  add({{"user", "Hi", {"i1", "i2", "i3"}},
       {"user", "", {"i4"}},
       {"system", "rules", {}},
       {"user", "kept", {"i5"}}},
      "u1");
  const auto requests = chat_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].messages,
            (std::vector<ChatMessage>{{"user", std::string(prompts::kVisionPrompt), {"i1", "i2", "i3"}}}));
  EXPECT_FALSE(requests[0].format);
  EXPECT_EQ(requests[3].messages[1].content,
            "Input:\nuser: Hi\n[Image description: a red door]\nuser: a cat\nsystem: rules\n"
            "user: kept");
  const auto warned = capture->events_with_message("vision description failed, using original text");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "LLM error: vision refused");

  // Without vision images cost nothing.
  config_.llm.enable_vision = false;
  chat_ = std::make_shared<ScriptedChat>();
  build();
  chat_->push(R"({"facts": []})");
  add({{"user", "Hi", {"i1"}}}, "u1");
  EXPECT_EQ(chat_->requests().size(), 1u);
}

// A graph chat model that never answers; each call tells `started` first.
class SilentChat final : public llm::LlmClient {
 public:
  std::function<void()> started;
  boost::asio::awaitable<std::string> chat(std::vector<ChatMessage>,
                                           std::optional<llm::ResponseFormat>) override {
    started();
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return "";
  }
};

// A cancelled add ends as that cancellation, also when only its graph side was still
// waiting: neither a graph failure nor a WARN.
TEST_F(Add, CancelledWhileTheGraphSideWaitsIsACancellation) {
  for (const bool infer : {false, true}) {
    SCOPED_TRACE(infer ? "inferred add" : "raw add");
    build();
    auto silent = std::make_shared<SilentChat>();
    std::promise<void> waiting;
    silent->started = [&] { waiting.set_value(); };
    auto history = rt_.block_on(history::SqliteHistory::create(db_));
    engine_ = std::make_shared<MemoryEngine>(
        config_, chat_, embedder_, hooked_, history, nullptr,
        GraphContext{std::nullopt, std::make_shared<graph::FlatGraphStore>(), silent,
                     graph_embedder_});
    if (infer) chat_->push(R"({"facts": []})");
    auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber scoped(capture);

    // How it ended, told on the worker (no exception object crosses threads).
    std::promise<std::string> ended;
    const CancelHandle handle = rt_.spawn(
        engine_->add({{"user", "alice likes tea", {}}}, "u1", {}, {}, {}, infer),
        [&](Outcome<AddResult> outcome) {
          ended.set_value(outcome.ok()                        ? "succeeded"
                          : is_cancellation(outcome.error()) ? "cancelled"
                                                             : describe_exception(outcome.error()));
        });
    waiting.get_future().wait();
    if (infer) {
      // The memory side has ended by now: its one chat call was answered.
      while (chat_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    handle.cancel();
    EXPECT_EQ(ended.get_future().get(), "cancelled");
    for (const auto& event : capture->events()) {
      EXPECT_LT(event.level, tracing::Level::Warn) << event.message;
    }
  }
}

TEST_F(Add, GraphSideRunsAlongsideAndMaySurvive) {
  build(true);
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);

  // The graph side fails: the memory results stand, with one WARN.
  chat_->push(R"({"facts": ["f"]})");
  chat_->push(R"({"memory": [{"id": "0", "text": "f", "event": "ADD"}]})");
  graph_chat_->push_error(Error::llm("graph down"));
  const AddResult result =
      add({{"system", "rules", {}}, {"user", "alice likes tea", {}}}, "u1");
  EXPECT_EQ(result.results.size(), 1u);
  EXPECT_TRUE(result.relations.empty());
  EXPECT_EQ(graph_chat_->requests().at(0).messages.back().content,
            "system: rules\nuser: alice likes tea");
  const auto warned = capture->events_with_message("graph extraction failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "LLM error: graph down");

  // Both fail: the memory side's error, no graph event.
  capture->clear();
  chat_->push_error(Error::llm("memory down"));
  graph_chat_->push_error(Error::llm("graph down"));
  EXPECT_EQ(fails(engine_->add({}, "u1", {}, {}, {}, true)).to_string(), "LLM error: memory down");
  EXPECT_TRUE(capture->events_with_message("graph extraction failed").empty());
  EXPECT_EQ(graph_chat_->requests().back().messages.back().content, "");  // it ran, on ""

  // Both succeed: the relations come back with the results.
  chat_->push(R"({"facts": []})");
  graph_chat_->push(R"({"entities": [{"entity": "alice", "entity_type": "person"}]})");
  graph_chat_->push(R"({"relations": []})");
  const AddResult quiet = add({{"user", "alice", {}}}, "u1");
  EXPECT_TRUE(quiet.results.empty());
  EXPECT_EQ(capture->events_with_message("memory operations completed").back().field("count"),
            "0");
}

}  // namespace
}  // namespace vyrn::store
