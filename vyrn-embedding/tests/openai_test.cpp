#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/openai.hpp>

#include <fake_server.hpp>

#include "on_pool.hpp"
#include "event_checks.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn::embedding {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vyrn::testing::logged_header;

using Vectors = std::vector<std::vector<float>>;

constexpr const char* kKey = "emb-key-51c0d2";

class EmbeddingClient : public vyrn::testing::FakeServerTest {
 protected:
  EmbeddingConfig config(std::string base_suffix = "/v1") {
    EmbeddingConfig c;
    c.provider = "ollama";
    c.base_url = server().base_url() + base_suffix;
    c.api_key = kKey;
    c.model = "embed-test";
    c.dims = 3;  // never sent, never checked
    return c;
  }

  Vectors embed(Embedder& embedder, std::vector<std::string> texts) {
    return vyrn::testing::run_on(pool, embedder.embed(std::move(texts)));
  }

  Error embed_error(Embedder& embedder, std::vector<std::string> texts) {
    return vyrn::testing::error_on(pool, embedder.embed(std::move(texts)));
  }

  void reply_with(json reply) { server().script(json::array({{{"reply", std::move(reply)}}})); }

  asio::thread_pool pool{2};
};

TEST_F(EmbeddingClient, SendsAllTextsInOneRequestByteForByte) {
  server().embeddings({{"alpha", {0.5, -0.25}}, {"b\"\n\u00e9", {1, 0}}});
  OpenAiEmbedder embedder(config("/v1//"));
  const Vectors vectors = embed(embedder, {"alpha", "b\"\n\u00e9"});
  EXPECT_EQ(vectors, (Vectors{{0.5f, -0.25f}, {1.0f, 0.0f}}));

  const auto log = server().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v1/embeddings");
  EXPECT_EQ(log[0]["body"], "{\"model\":\"embed-test\",\"input\":[\"alpha\",\"b\\\"\\n\u00e9\"]}");
  EXPECT_EQ(logged_header(log[0], "Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kKey});
  EXPECT_EQ(logged_header(log[0], "Content-Type"), std::vector<std::string>{"application/json"});
}

TEST_F(EmbeddingClient, AnEmptyListIsSentToo) {
  OpenAiEmbedder embedder(config());
  EXPECT_TRUE(embed(embedder, {}).empty());
  const auto log = server().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"], R"({"model":"embed-test","input":[]})");
}

TEST_F(EmbeddingClient, ReturnsTheVectorsInReplyOrderUnchecked) {
  OpenAiEmbedder embedder(config());
  struct Case {
    const char* name;
    json data;
    Vectors expected;
  };
  const std::vector<Case> cases = {
      {"array order wins over index fields",
       {{{"index", 1}, {"embedding", {1.5, 2}}, {"object", "embedding"}},
        {{"index", 0}, {"embedding", {0.25}}}},
       {{1.5f, 2.0f}, {0.25f}}},
      {"more vectors than texts, integers read as floats",
       {{{"embedding", {1, -2, 3}}}, {{"embedding", {0}}}, {{"embedding", json::array()}}},
       {{1.0f, -2.0f, 3.0f}, {0.0f}, {}}},
      {"fewer vectors than texts", json::array(), {}},
      {"doubles narrowed to the nearest float", {{{"embedding", {0.1, 1e-50}}}}, {{0.1f, 0.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with({{"json", {{"data", c.data}, {"model", "x"}, {"usage", {{"total_tokens", 1}}}}}});
    EXPECT_EQ(embed(embedder, {"one", "two"}), c.expected);
  }
}

TEST_F(EmbeddingClient, FailuresMapToHttpOrEmbeddingErrors) {
  OpenAiEmbedder embedder(config());
  for (const char* body : {"{}", R"({"data":[{"embedding":[1,"2"]}]})",
                           R"({"data":[{"embedding":null}]})", R"({"data":[{}]})",
                           R"({"data":[]}])", R"({"data":[],"data":[]})", "<html>"}) {
    SCOPED_TRACE(body);
    reply_with({{"body", body}});
    EXPECT_EQ(embed_error(embedder, {"t"}).kind(), ErrorKind::Http);
  }

  reply_with({{"status", 401}, {"body", "bad key"}});
  Error e = embed_error(embedder, {"t"});
  EXPECT_EQ(e.kind(), ErrorKind::Embedding);
  EXPECT_EQ(e.message(), "HTTP 401 Unauthorized: bad key");
  EXPECT_EQ(std::string(e.what()), "Embedding error: HTTP 401 Unauthorized: bad key");

  reply_with({{"status", 503}, {"body_b64", "/w=="}});
  e = embed_error(embedder, {"t"});
  EXPECT_EQ(e.message(), "HTTP 503 Service Unavailable: \xEF\xBF\xBD");

  EmbeddingConfig bad_key = config();
  bad_key.api_key = std::string(kKey) + "\n";
  OpenAiEmbedder injected(bad_key);
  e = embed_error(injected, {"t"});
  EXPECT_EQ(e.kind(), ErrorKind::Http);
  EXPECT_THAT(std::string(e.what()), Not(HasSubstr(kKey)));

  EmbeddingConfig relative = config();
  relative.base_url = "localhost/v1";
  OpenAiEmbedder no_scheme(relative);
  EXPECT_EQ(embed_error(no_scheme, {"t"}).kind(), ErrorKind::Http);
}

TEST_F(EmbeddingClient, AKeyEchoedByTheServiceIsStarredInTheError) {
  OpenAiEmbedder embedder(config());
  struct Case {
    json reply;
    std::string shown;  // a part of the message
  };
  const std::vector<Case> cases = {
      {{{"echo_headers", "text"}}, "HTTP 401 Unauthorized: request refused; headers received:\n"},
      {{{"echo_headers", "text"}}, "\nAuthorization: Bearer ***\n"},
      {{{"json", {{"data", std::string(kKey) + "/" + kKey}}}},
       R"(invalid type: string "***/***", expected a sequence)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    reply_with(c.reply);
    const Error e = embed_error(embedder, {"t"});
    EXPECT_THAT(e.message(), HasSubstr(c.shown));
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr(kKey)));
  }
}

TEST_F(EmbeddingClient, LogsOneDebugEventWithUrlModelAndCount) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  OpenAiEmbedder embedder(config());
  embed(embedder, {"secret text one", "two", "three"});

  const auto events = capture->events_with_message("sending embedding request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Debug);
  EXPECT_EQ(events[0].target, "vyrn_embedding::openai");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].field("url"), server().base_url() + "/v1/embeddings");
  EXPECT_EQ(events[0].field("model"), "embed-test");
  EXPECT_EQ(events[0].fields[2].value, tracing::FieldValue(std::uint64_t{3}));

  // A password in the base URL is not logged either.
  EmbeddingConfig with_userinfo = config();
  with_userinfo.base_url = "http://bob:pw-hidden@127.0.0.1:" + std::to_string(server().port());
  OpenAiEmbedder embedder2(with_userinfo);
  embed(embedder2, {});
  const auto second = capture->events_with_message("sending embedding request");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].field("url"), server().base_url() + "/embeddings");
  vyrn::testing::expect_no_field_contains(*capture, {kKey, "secret text", "pw-hidden"});
}

TEST(CreateEmbedder, ProviderNamesAreComparedExactly) {
  EmbeddingConfig c;
  c.base_url = "http://127.0.0.1:9";
  c.model = "m";
  for (const char* provider : {"openai", "ollama", "vllm", "lmstudio", "deepseek"}) {
    c.provider = provider;
    EXPECT_NE(dynamic_cast<OpenAiEmbedder*>(create_embedder(c).get()), nullptr) << provider;
  }
  struct Refusal {
    const char* provider;
    const char* message;
  };
  for (const Refusal& r :
       {Refusal{"fastembed", "fastembed provider requires the `fastembed` feature to be enabled"},
        Refusal{"FastEmbed", "unknown embedding provider: FastEmbed"},
        Refusal{"OpenAI", "unknown embedding provider: OpenAI"},
        Refusal{"", "unknown embedding provider: "}}) {
    c.provider = r.provider;
    try {
      create_embedder(c);
      ADD_FAILURE() << "accepted " << r.provider;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Config);
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

}  // namespace
}  // namespace vyrn::embedding
