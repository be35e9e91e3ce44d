#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/reranker/llm.hpp>

#include "run_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <variant>

namespace vyrn::reranker {
namespace {

using ::testing::ElementsAre;
using vyrn::testing::run_sync;

// A chat model that answers from a script, one entry per call, and records each call.
class ScriptedLlm final : public llm::LlmClient {
 public:
  struct Call {
    std::vector<llm::ChatMessage> messages;
    std::optional<llm::ResponseFormat> format;
  };
  std::deque<std::variant<std::string, Error>> script;
  std::vector<Call> calls;

  boost::asio::awaitable<std::string> chat(
      std::vector<llm::ChatMessage> messages,
      std::optional<llm::ResponseFormat> format) override {
    calls.push_back({messages, format});
    if (script.empty()) throw Error::other("script exhausted");
    auto next = std::move(script.front());
    script.pop_front();
    if (auto* e = std::get_if<Error>(&next)) throw *e;
    co_return std::get<std::string>(next);
  }
};

Uuid id_of(int n) {
  Uuid id;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

RerankCandidate candidate(int n, std::string text, float score) {
  return {std::move(text), nlohmann::json{{"n", n}}, id_of(n), score};
}

std::vector<float> rerank_scores(const std::vector<RerankedItem>& items) {
  std::vector<float> out;
  for (const auto& item : items) out.push_back(item.rerank_score);
  return out;
}

std::vector<int> order(const std::vector<RerankedItem>& items) {
  std::vector<int> out;
  for (const auto& item : items) out.push_back(item.payload.at("n").get<int>());
  return out;
}

TEST(ParseRerankScore, ReadsTheScoreOutOfTheReply) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string_view reply;
    float expected;
  };
  const Case cases[] = {
      {"0.85", 0.85f},
      {" 0.85\n", 0.85f},          // trimmed
      {"\u00a00.7\u2003", 0.7f},   // Unicode white space is trimmed as well
      {"0.8/1", 0.8f},             // first piece that is a number
      {"Score: 0.9", 0.9f},        // empty pieces before the number are skipped
      {"0.85.", 0.5f},             // the only piece has two dots: no number
      {"8/10", 1.0f},              // 8, clamped
      {"-0.3", 0.0f},              // clamped
      {"1e-1", 0.1f},              // exponent accepted on the whole text
      {"score 1e-1", 1.0f},        // ...but not in a piece: "1" is the first number
      {".5", 0.5f},
      {"7.", 1.0f},
      {"+0.25", 0.25f},
      {"relevance: .25 of 1", 0.25f},
      {"very relevant", 0.5f},     // no digits at all
      {"", 0.5f},
      {".", 0.5f},
      {"e5", 1.0f},                // no number as a whole; its piece "5" is
      {"inf", 1.0f},
      {"Infinity", 1.0f},
      {"-INF", 0.0f},
      {"1e50", 1.0f},              // overflows to infinity, clamped
      {"-1e50", 0.0f},
      {"1e-50", 0.0f},             // underflows to zero
      {"0.3333333333333333333333", 0.33333334f},
      {"NaN", nan},
      {"-nan", nan},
      {"nan(1)", 1.0f},            // not a number as a whole; its piece "1" is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("reply: ") + std::string(c.reply));
    const float got = parse_rerank_score(c.reply);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, c.expected);
  }
}

TEST(BuildRerankPrompt, FillsBothPlaceholdersWithoutReexpandingInsertedText) {
  EXPECT_EQ(build_rerank_prompt("where do I live?", "lives in Lisbon"),
            "Rate the relevance of the following document to the query on a scale from 0.0 "
            "to 1.0.\nRespond with ONLY a single number (e.g. 0.85). No explanation.\n\n"
            "Query: where do I live?\n\nDocument: lives in Lisbon\n\nScore:");
  // A query holding its own placeholder is inserted once, verbatim (no loop).
  EXPECT_THAT(build_rerank_prompt("{query}{query}", "d"),
              ::testing::HasSubstr("Query: {query}{query}\n\nDocument: d\n"));
  // The document pass runs over the filled-in query too.
  EXPECT_THAT(build_rerank_prompt("q {document}", "D"),
              ::testing::HasSubstr("Query: q D\n\nDocument: D\n"));
  // A document is never scanned again, for either placeholder.
  EXPECT_THAT(build_rerank_prompt("q", "{document} {query}"),
              ::testing::HasSubstr("Query: q\n\nDocument: {document} {query}\n"));
}

TEST(SortByRerankScore, StableHighestFirstWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float scores[] = {nan, 0.5f, 0.9f, nan, 0.5f, -inf, 0.0f, -0.0f, inf, 0.5f};
  std::vector<RerankedItem> items;
  for (int i = 0; i < static_cast<int>(std::size(scores)); ++i)
    items.push_back({"", nlohmann::json{{"n", i}}, id_of(i), scores[i], 0.0f});
  sort_by_rerank_score(items);
  // Equal scores (0.5 three times, 0.0 and -0.0, the two NaNs) keep input order.
  EXPECT_THAT(order(items), ElementsAre(8, 2, 1, 4, 9, 6, 7, 5, 0, 3));
}

TEST(LlmReranker, ScoresEachCandidateInOrderAndSortsTheResult) {
  auto llm = std::make_shared<ScriptedLlm>();
  llm->script = {std::string("0.2"), std::string("Score: 0.9"), std::string(" 0.6\n")};
  LlmReranker reranker(llm);
  auto items = run_sync(reranker.rerank(
      "query text", {candidate(0, "a", 0.7f), candidate(1, "b", 0.6f), candidate(2, "c", 0.5f)},
      2));

  EXPECT_THAT(order(items), ElementsAre(1, 2));
  EXPECT_THAT(rerank_scores(items), ElementsAre(0.9f, 0.6f));
  EXPECT_EQ(items[0].original_score, 0.6f);
  EXPECT_EQ(items[0].text, "b");
  EXPECT_EQ(items[0].id, id_of(1));

  // One user message per candidate, in input order, with no reply format.
  ASSERT_EQ(llm->calls.size(), 3u);
  const char* texts[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& call = llm->calls[i];
    EXPECT_FALSE(call.format.has_value());
    EXPECT_THAT(call.messages,
                ElementsAre(llm::ChatMessage::user(build_rerank_prompt("query text", texts[i]))));
  }
}

TEST(LlmReranker, AFailedScoreCostsOnlyThatCandidate) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(capture);
  auto llm = std::make_shared<ScriptedLlm>();
  llm->script = {std::string("0.1"), Error::llm("HTTP 500 Internal Server Error: boom"),
                 std::string("0.7")};
  LlmReranker reranker(llm);
  auto items = run_sync(reranker.rerank(
      "q", {candidate(0, "a", 0.9f), candidate(1, "b", 0.8f), candidate(2, "c", 0.7f)}, 10));
  EXPECT_THAT(order(items), ElementsAre(2, 1, 0));
  EXPECT_THAT(rerank_scores(items), ElementsAre(0.7f, 0.5f, 0.1f));
  EXPECT_EQ(llm->calls.size(), 3u);

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Warn);
  EXPECT_EQ(events[0].target, "vyrn_reranker::llm");
  EXPECT_EQ(events[0].message, "LLM rerank scoring failed, using 0.5");
  EXPECT_EQ(events[0].field("doc_id"), id_of(1).to_string());
  EXPECT_EQ(events[0].field("error"), "LLM error: HTTP 500 Internal Server Error: boom");
}

TEST(LlmReranker, EdgeCountsAndTies) {
  {
    auto llm = std::make_shared<ScriptedLlm>();
    LlmReranker reranker(llm);
    EXPECT_TRUE(run_sync(reranker.rerank("q", {}, 5)).empty());
    EXPECT_TRUE(llm->calls.empty());  // no candidates, no request
  }
  {
    // top_k 0 still scores every candidate.
    auto llm = std::make_shared<ScriptedLlm>();
    llm->script = {std::string("1"), std::string("1")};
    LlmReranker reranker(llm);
    EXPECT_TRUE(run_sync(reranker.rerank("q", {candidate(0, "a", 0), candidate(1, "b", 0)}, 0))
                    .empty());
    EXPECT_EQ(llm->calls.size(), 2u);
  }
  {
    // Equal scores keep input order; a NaN reply sorts after every number.
    auto llm = std::make_shared<ScriptedLlm>();
    llm->script = {std::string("nan"), std::string("0.5"), std::string("0"),
                   std::string("0.5")};
    LlmReranker reranker(llm);
    auto items = run_sync(reranker.rerank("q",
                                          {candidate(0, "a", 0), candidate(1, "b", 0),
                                           candidate(2, "c", 0), candidate(3, "d", 0)},
                                          4));
    EXPECT_THAT(order(items), ElementsAre(1, 3, 2, 0));
  }
}

}  // namespace
}  // namespace vyrn::reranker
