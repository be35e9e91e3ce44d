// Our chat and embedding clients against real OpenAI-compatible servers on loopback
// (started by scripts/models.sh as a CTest fixture).

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/llm/llm.hpp>

#include "on_pool.hpp"
#include "servers.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace vyrn {
namespace {

using ::testing::HasSubstr;
using Vectors = std::vector<std::vector<float>>;

constexpr std::size_t kDims = 384;

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += double(a[i]) * b[i];
  return sum;
}

class RealEmbeddingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto servers = testing::model_servers();
    EmbeddingConfig config;
    config.provider = "openai";
    config.base_url = servers.embed_url;
    config.api_key = "";
    config.model = servers.embed_model;
    config.dims = kDims;
    embedder = embedding::create_embedder(config);
  }

  Vectors embed(std::vector<std::string> texts) {
    return testing::run_on(pool, embedder->embed(std::move(texts)));
  }

  boost::asio::thread_pool pool{2};
  std::shared_ptr<embedding::Embedder> embedder;
};

TEST_F(RealEmbeddingServer, VectorsAreUnitLengthWith384DimensionsAndRepeatExactly) {
  const std::vector<std::string> texts{"I drive a blue Corolla.", "Wie spät ist es?", "\u00e9t\u00e9 \U0001F600",
                                       std::string(3000, 'x')};
  const Vectors first = embed(texts);
  ASSERT_EQ(first.size(), texts.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(first[i].size(), kDims);
    EXPECT_NEAR(std::sqrt(dot(first[i], first[i])), 1.0, 1e-3);
  }
  EXPECT_EQ(embed(texts), first);
}

TEST_F(RealEmbeddingServer, BatchVectorsPairWithTheirTextsInOrder) {
  const std::vector<std::string> texts{"My cat hates the vacuum cleaner.",
                                       "The train leaves at 7:40.",
                                       "I grow basil on my balcony."};
  const Vectors batch = embed(texts);
  ASSERT_EQ(batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Vectors single = embed({texts[i]});
    ASSERT_EQ(single.size(), 1u);
    // The text's own vector is the nearest of the batch, by a clear margin.
    for (std::size_t j = 0; j < texts.size(); ++j) {
      if (j != i) {
        EXPECT_GT(dot(single[0], batch[i]), dot(single[0], batch[j]) + 0.01);
      }
    }
    EXPECT_NEAR(dot(single[0], batch[i]), 1.0, 1e-4);
  }
}

TEST_F(RealEmbeddingServer, ARefusedRequestIsAnEmbeddingErrorCarryingTheServersReply) {
  // The server refuses an empty input list with a 400 and a JSON error body.
  const Error e = testing::error_on(pool, embedder->embed({}));
  EXPECT_EQ(e.kind(), ErrorKind::Embedding);
  EXPECT_THAT(e.message(), HasSubstr("HTTP 400"));
  EXPECT_THAT(e.message(), HasSubstr("input"));
}

class RealChatServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto servers = testing::model_servers();
    LlmConfig config;
    config.provider = "openai";
    config.base_url = servers.chat_url;
    config.api_key = "";
    config.model = servers.chat_model;
    config.max_tokens = 64;
    client = llm::create_llm(config);
  }

  boost::asio::thread_pool pool{2};
  std::shared_ptr<llm::LlmClient> client;
};

TEST_F(RealChatServer, PlainAndJsonObjectRequestsAreAnswered) {
  struct Case {
    const char* name;
    std::optional<llm::ResponseFormat> format;
  };
  const Case cases[] = {{"plain", std::nullopt}, {"json_object", llm::ResponseFormat::json_object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<llm::ChatMessage> messages{
        llm::ChatMessage::system("You answer with a JSON object only."),
        llm::ChatMessage::user("Give the colour of the sky as {\"colour\": ...}.")};
    const std::string reply = testing::run_on(pool, client->chat(std::move(messages), c.format));
    const auto first = reply.find_first_not_of(" \t\r\n");
    ASSERT_NE(first, std::string::npos) << "empty reply";
    // In JSON mode the server constrains the reply to JSON, so it opens an object.
    if (c.format) {
      EXPECT_EQ(reply[first], '{') << reply;
    }
  }
}

}  // namespace
}  // namespace vyrn
