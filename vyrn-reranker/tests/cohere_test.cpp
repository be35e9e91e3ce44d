#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/reranker/cohere.hpp>
#include <vyrn/reranker/llm.hpp>

#include <fake_server.hpp>

#include "on_pool.hpp"
#include "event_checks.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn::reranker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vyrn::testing::logged_header;

constexpr const char* kKey = "co-key-99e1b7";

Uuid id_of(int n) {
  Uuid id;
  id.bytes[0] = 0x01;
  id.bytes[15] = static_cast<std::uint8_t>(n);
  return id;
}

std::vector<RerankCandidate> candidates(const std::vector<std::string>& texts) {
  std::vector<RerankCandidate> out;
  for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
    out.push_back(
        {texts[i], json{{"text", texts[i]}, {"n", i}}, id_of(i), 1.0f - 0.25f * float(i)});
  }
  return out;
}

std::vector<int> order(const std::vector<RerankedItem>& items) {
  std::vector<int> out;
  for (const auto& item : items) out.push_back(item.payload.at("n").get<int>());
  return out;
}

class RerankerService : public vyrn::testing::FakeServerTest {
 protected:
  std::string endpoint() { return server().base_url() + "/v2/rerank"; }

  std::vector<RerankedItem> rerank(Reranker& reranker, std::string query,
                                   std::vector<RerankCandidate> items, std::size_t top_k) {
    return vyrn::testing::run_on(pool,
                                 reranker.rerank(std::move(query), std::move(items), top_k));
  }

  Error rerank_error(Reranker& reranker, std::vector<RerankCandidate> items) {
    return vyrn::testing::error_on(pool, reranker.rerank("q", std::move(items), 3));
  }

  void reply_with(json reply) { server().script(json::array({{{"reply", std::move(reply)}}})); }

  asio::thread_pool pool{2};
};

TEST_F(RerankerService, SendsOneRequestAndOrdersByRelevance) {
  CohereReranker reranker(kKey, "rerank-test", endpoint());
  // The stand-in scores by the share of query words a document holds.
  const auto items =
      rerank(reranker, "red apple pie",
             candidates({"a blue car", "apple pie recipe", "red apple pie", "\"pie\"\n"}), 3);

  EXPECT_THAT(order(items), ElementsAre(2, 1, 3));
  EXPECT_EQ(items[0].rerank_score, 1.0f);
  EXPECT_EQ(items[0].original_score, 0.5f);
  EXPECT_EQ(items[0].text, "red apple pie");
  EXPECT_EQ(items[0].id, id_of(2));
  EXPECT_EQ(items[0].payload, (json{{"text", "red apple pie"}, {"n", 2}}));

  const auto log = server().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v2/rerank");
  EXPECT_EQ(log[0]["body"],
            R"({"model":"rerank-test","query":"red apple pie","documents":["a blue car",)"
            R"("apple pie recipe","red apple pie","\"pie\"\n"],"top_n":3})");
  EXPECT_EQ(logged_header(log[0], "Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kKey});
  EXPECT_EQ(logged_header(log[0], "Content-Type"), std::vector<std::string>{"application/json"});
}

TEST_F(RerankerService, MapsScriptedResultsOntoTheCandidates) {
  CohereReranker reranker(kKey, "m", endpoint());
  struct Case {
    const char* name;
    json results;
    std::size_t top_k;
    std::vector<int> order;
    std::vector<float> scores;
  };
  const std::vector<Case> cases = {
      {"an index out of range is skipped",
       {{{"index", 2}, {"relevance_score", 0.3}},
        {{"index", 0}, {"relevance_score", 0.8}},
        {{"index", 7}, {"relevance_score", 0.99}}},
       3, {0, 2}, {0.8f, 0.3f}},
      {"equal scores keep the reply's order; a twice-named index gives two items",
       {{{"index", 1}, {"relevance_score", 0.5}},
        {{"index", 0}, {"relevance_score", 0.5}},
        {{"index", 1}, {"relevance_score", 0.5}},
        {{"index", 2}, {"relevance_score", 0.6}}},
       10, {2, 1, 0, 1}, {0.6f, 0.5f, 0.5f, 0.5f}},
      {"sorted, then cut to top_k",
       {{{"index", 0}, {"relevance_score", 0.1}},
        {{"index", 1}, {"relevance_score", 0.2}},
        {{"index", 2}, {"relevance_score", 0.3}}},
       2, {2, 1}, {0.3f, 0.2f}},
      {"positional forms: a result as [index, score], the reply as [results]",
       json::array({json::array({{0, 0.25}, {2, 0.75}})}),
       3, {2, 0}, {0.75f, 0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with({{"json", c.results.is_array() && !c.results.empty() && c.results[0].is_array()
                             ? c.results
                             : json{{"id", "r"}, {"results", c.results}}}});
    const auto items = rerank(reranker, "q", candidates({"a", "b", "c"}), c.top_k);
    EXPECT_EQ(order(items), c.order);
    std::vector<float> scores;
    for (const auto& item : items) scores.push_back(item.rerank_score);
    EXPECT_EQ(scores, c.scores);
  }
}

TEST_F(RerankerService, AFailedStatusFallsBackToInputOrderWithAWarning) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  reply_with({{"status", 500}, {"body", "overloaded"}});
  CohereReranker reranker(kKey, "m", endpoint());

  const auto items = rerank(reranker, "q", candidates({"a", "b", "c"}), 2);
  EXPECT_THAT(order(items), ElementsAre(0, 1));
  for (const auto& item : items) EXPECT_EQ(item.rerank_score, item.original_score);
  EXPECT_EQ(items[1].rerank_score, 0.75f);

  const auto warnings = capture->events_with_message(
      "Cohere rerank failed, falling back to original order");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tracing::Level::Warn);
  EXPECT_EQ(warnings[0].target, "vyrn_reranker::cohere");
  EXPECT_EQ(warnings[0].field("status"), "500 Internal Server Error");
  EXPECT_EQ(warnings[0].field("body"), "overloaded");

  // More than there are candidates: all of them; an unknown status is named so.
  reply_with({{"status", 599}, {"body_b64", "/w=="}});
  capture->clear();
  EXPECT_THAT(order(rerank(reranker, "q", candidates({"a", "b"}), 5)), ElementsAre(0, 1));
  const auto second = capture->events_with_message(
      "Cohere rerank failed, falling back to original order");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].field("status"), "599 <unknown status code>");
  EXPECT_EQ(second[0].field("body"), "\xEF\xBF\xBD");
  vyrn::testing::expect_no_field_contains(*capture, {kKey});
}

TEST_F(RerankerService, AKeyEchoedByTheServiceIsStarredInTheWarningAndTheError) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  CohereReranker reranker(kKey, "m", endpoint());

  reply_with({{"echo_headers", "text"}});
  EXPECT_THAT(order(rerank(reranker, "q", candidates({"a", "b"}), 2)), ElementsAre(0, 1));
  const auto warnings = capture->events_with_message(
      "Cohere rerank failed, falling back to original order");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("status"), "401 Unauthorized");
  EXPECT_THAT(warnings[0].field("body").value_or(""),
              HasSubstr("\nAuthorization: Bearer ***\n"));

  // A success reply the client cannot read, quoting the key back.
  reply_with({{"json", {{"results", std::string("Bearer ") + kKey}}}});
  const Error e = rerank_error(reranker, candidates({"a"}));
  EXPECT_EQ(e.kind(), ErrorKind::Reranker);
  EXPECT_THAT(e.message(), HasSubstr(R"(invalid type: string "Bearer ***")"));
  EXPECT_THAT(e.to_string(), Not(HasSubstr(kKey)));
  vyrn::testing::expect_no_field_contains(*capture, {kKey});
}

TEST_F(RerankerService, NoCandidatesNoRequestAndTopKZero) {
  CohereReranker reranker(kKey, "m", endpoint());
  EXPECT_TRUE(rerank(reranker, "q", {}, 5).empty());
  EXPECT_TRUE(server().requests().empty());

  EXPECT_TRUE(rerank(reranker, "q", candidates({"q"}), 0).empty());
  const auto log = server().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0]["body"].get<std::string>(), HasSubstr(R"("top_n":0})"));

  reply_with({{"status", 502}});
  EXPECT_TRUE(rerank(reranker, "q", candidates({"q"}), 0).empty());
}

TEST_F(RerankerService, UnreadableRepliesAndTransportFailuresAreRerankerErrors) {
  CohereReranker reranker(kKey, "m", endpoint());
  for (const char* body : {"not json", "{}", R"({"results":[{"index":0}]})",
                           R"({"results":[{"index":-1,"relevance_score":0.5}]})",
                           R"({"results":[]} [])"}) {
    SCOPED_TRACE(body);
    reply_with({{"body", body}});
    const Error e = rerank_error(reranker, candidates({"a"}));
    EXPECT_EQ(e.kind(), ErrorKind::Reranker);
    EXPECT_THAT(e.message(), StartsWith("Cohere response parse error: "));
  }

  std::vector<Error> errors;
  reply_with({{"close", true}});
  errors.push_back(rerank_error(reranker, candidates({"a"})));
  CohereReranker injected(std::string(kKey) + "\n", "m", endpoint());
  errors.push_back(rerank_error(injected, candidates({"a"})));
  CohereReranker nowhere(kKey, "m", "not a url");
  errors.push_back(rerank_error(nowhere, candidates({"a"})));
  for (const Error& e : errors) {
    EXPECT_EQ(e.kind(), ErrorKind::Reranker);
    EXPECT_THAT(e.message(), StartsWith("Cohere HTTP error: "));
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr(kKey)));
  }
}

TEST_F(RerankerService, ChatModelRerankerAsksItsOwnModel) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Warn);
  tracing::ScopedSubscriber scoped(capture);
  server().script(json::array(
      {{{"match", {{"text_contains", "Document: good"}}}, {"reply", {{"content", "0.9"}}}},
       {{"match", {{"text_contains", "Document: broken"}}},
        {"reply", {{"status", 500}, {"body", "no"}}}},
       {{"reply", {{"content", "Score: 0.2"}}}}}));
  auto reranker = LlmReranker::create(server().base_url() + "/v1/", kKey, "scorer");

  const auto items = rerank(*reranker, "q", candidates({"meh", "broken", "good"}), 3);
  EXPECT_THAT(order(items), ElementsAre(2, 1, 0));

  const auto log = server().requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
  // Temperature 0.0 and 50 reply tokens; one user message, no reply format.
  const std::string prompt = json(build_rerank_prompt("q", "meh")).dump();
  EXPECT_EQ(log[0]["body"], R"({"model":"scorer","messages":[{"role":"user","content":)" +
                                prompt + R"(}],"temperature":0.0,"max_tokens":50})");
  EXPECT_EQ(logged_header(log[0], "Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kKey});

  const auto warnings = capture->events();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("doc_id"), id_of(1).to_string());
  EXPECT_EQ(warnings[0].field("error"), "LLM error: HTTP 500 Internal Server Error: no");
}

TEST(CreateReranker, ChoosesByProviderAndChecksItsSettings) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);

  RerankerConfig cohere;
  cohere.provider = "cohere";
  cohere.api_key = "";  // present, though empty
  EXPECT_NE(dynamic_cast<CohereReranker*>(create_reranker(cohere).get()), nullptr);
  RerankerConfig llm;
  llm.provider = "llm";
  llm.base_url = "http://127.0.0.1:9";
  llm.model = "scorer";
  EXPECT_NE(dynamic_cast<LlmReranker*>(create_reranker(llm).get()), nullptr);

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, tracing::Level::Info);
  EXPECT_EQ(events[0].target, "vyrn_reranker");
  EXPECT_EQ(events[0].message, "using Cohere reranker");
  EXPECT_EQ(events[0].field("provider"), "cohere");
  EXPECT_EQ(events[0].field("model"), "rerank-v3.5");
  EXPECT_EQ(events[1].message, "using LLM reranker");
  EXPECT_EQ(events[1].field("provider"), "llm");
  EXPECT_EQ(events[1].field("model"), "scorer");

  struct Refusal {
    RerankerConfig config;
    const char* message;
  };
  RerankerConfig no_key{"cohere", "m", std::nullopt, "http://x", 3};
  RerankerConfig llm_bare{"llm", std::nullopt, "k", std::nullopt, 3};
  RerankerConfig llm_no_model{"llm", std::nullopt, std::nullopt, "http://x", 3};
  RerankerConfig capital{"Cohere", "m", "k", std::nullopt, 3};
  for (const Refusal& r : {Refusal{no_key, "reranker api_key is required for Cohere"},
                           Refusal{llm_bare, "reranker base_url is required for LLM reranker"},
                           Refusal{llm_no_model, "reranker model is required for LLM reranker"},
                           Refusal{capital, "unknown reranker provider: Cohere"}}) {
    try {
      create_reranker(r.config);
      ADD_FAILURE() << "accepted " << r.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Config);
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

}  // namespace
}  // namespace vyrn::reranker
