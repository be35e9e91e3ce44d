#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/llm/openai.hpp>

#include <fake_server.hpp>

#include "on_pool.hpp"
#include "event_checks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace vyrn::llm {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vyrn::testing::logged_header;

constexpr const char* kKey = "sk-test-7f3a9c";

class ChatClient : public vyrn::testing::FakeServerTest {
 protected:
  LlmConfig config(std::string base_suffix = "/v1") {
    LlmConfig c;
    c.provider = "openai";
    c.base_url = server().base_url() + base_suffix;
    c.api_key = kKey;
    c.model = "gpt-test";
    c.temperature = 0.7f;
    c.max_tokens = 77;
    return c;
  }

  std::string chat(LlmClient& client, std::vector<ChatMessage> messages,
                   std::optional<ResponseFormat> format = std::nullopt) {
    return vyrn::testing::run_on(pool, client.chat(std::move(messages), std::move(format)));
  }

  // The Error a chat call throws; a test failure when it succeeds.
  Error chat_error(LlmClient& client, std::vector<ChatMessage> messages) {
    return vyrn::testing::error_on(pool, client.chat(std::move(messages), std::nullopt));
  }

  void reply_with(json reply) { server().script(json::array({{{"reply", std::move(reply)}}})); }

  asio::thread_pool pool{2};
};

TEST_F(ChatClient, SendsTheRequestBodyByteForByte) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::optional<ResponseFormat> format;
    std::function<void(LlmConfig&)> tweak;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain messages, no format",
       {ChatMessage::system("be brief"), {"assistant", "", {}}, ChatMessage::user("a \"b\"\n")},
       std::nullopt,
       nullptr,
       R"({"model":"gpt-test","messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"assistant","content":""},{"role":"user","content":"a \"b\"\n"}],)"
       R"("temperature":0.7,"max_tokens":77})"},
      {"json_object format goes last",
       {ChatMessage::user("facts?")},
       ResponseFormat::json_object(),
       nullptr,
       R"({"model":"gpt-test","messages":[{"role":"user","content":"facts?"}],)"
       R"("temperature":0.7,"max_tokens":77,"response_format":{"type":"json_object"}})"},
      {"text part then image parts in order",
       {{"user", "what is this?", {"https://x/1.png", "data:image/png;base64,AAA"}}},
       std::nullopt,
       nullptr,
       R"({"model":"gpt-test","messages":[{"role":"user","content":[)"
       R"({"text":"what is this?","type":"text"},)"
       R"({"image_url":{"url":"https://x/1.png"},"type":"image_url"},)"
       R"({"image_url":{"url":"data:image/png;base64,AAA"},"type":"image_url"}]}],)"
       R"("temperature":0.7,"max_tokens":77})"},
      {"empty content with an image sends the image part alone",
       {{"user", "", {"https://x/2.png"}}},
       std::nullopt,
       nullptr,
       R"({"model":"gpt-test","messages":[{"role":"user","content":[)"
       R"({"image_url":{"url":"https://x/2.png"},"type":"image_url"}]}],)"
       R"("temperature":0.7,"max_tokens":77})"},
      {"no messages, zero temperature, largest max_tokens",
       {},
       std::nullopt,
       [](LlmConfig& c) {
         c.temperature = 0.0f;
         c.max_tokens = 4294967295u;
       },
       R"({"model":"gpt-test","messages":[],"temperature":0.0,"max_tokens":4294967295})"},
      {"a temperature that is not finite is null",
       {},
       std::nullopt,
       [](LlmConfig& c) { c.temperature = std::numeric_limits<float>::quiet_NaN(); },
       R"({"model":"gpt-test","messages":[],"temperature":null,"max_tokens":77})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().reset();
    LlmConfig cfg = config();
    if (c.tweak) c.tweak(cfg);
    OpenAiChatClient client(cfg);
    chat(client, c.messages, c.format);
    const auto log = server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(log[0]["body"], c.body);
    EXPECT_EQ(logged_header(log[0], "Authorization"),
              std::vector<std::string>{std::string("Bearer ") + kKey});
    EXPECT_EQ(logged_header(log[0], "Content-Type"),
              std::vector<std::string>{"application/json"});
  }
}

TEST_F(ChatClient, TrailingSlashesOfTheBaseUrlAndAnEmptyKey) {
  for (const char* suffix : {"/v1", "/v1/", "/v1///"}) {
    server().reset();
    LlmConfig cfg = config(suffix);
    cfg.api_key = "";
    OpenAiChatClient client(cfg);
    chat(client, {ChatMessage::user("hi")});
    const auto entry = server().requests().at(0);
    EXPECT_EQ(entry["path"], "/v1/chat/completions") << suffix;
    // The header goes out even with an empty key: the word and one space.
    EXPECT_EQ(logged_header(entry, "Authorization"), std::vector<std::string>{"Bearer "});
  }
}

TEST_F(ChatClient, ReturnsTheFirstChoiceExactlyAsReceived) {
  OpenAiChatClient client(config());
  struct Case {
    const char* name;
    json reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fenced text is not unwrapped", {{"content", "  ```json\n{\"a\":1}\n```\n"}},
       "  ```json\n{\"a\":1}\n```\n"},
      {"no choices", {{"json", {{"choices", json::array()}}}}, ""},
      {"null content", {{"json", {{"choices", {{{"message", {{"content", nullptr}}}}}}}}}, ""},
      {"absent content", {{"json", {{"choices", {{{"message", json::object()}}}}}}}, ""},
      {"first of two choices, unknown keys ignored",
       {{"json",
         {{"id", 1},
          {"choices",
           {{{"message", {{"content", "one"}, {"role", "assistant"}}}, {"index", 0}},
            {{"message", {{"content", "two"}}}}}}}}},
       "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with(c.reply);
    EXPECT_EQ(chat(client, {ChatMessage::user("q")}), c.expected);
  }
}

TEST_F(ChatClient, AnUnreadableSuccessReplyIsAnHttpError) {
  OpenAiChatClient client(config());
  const char* bodies[] = {
      "{}",                                                          // no choices
      R"({"choices":[]} x)",                                         // text after the value
      "not json",
      R"({"choices":[{"message":{"content":5}}]})",                  // content of another type
      R"({"choices":[{"message":{"content":"a"}},{"nomessage":1}]})",  // every choice counts
      R"({"choices":[],"choices":[]})",                              // repeated key
      R"({"choices":null})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    reply_with({{"body", body}, {"content_type", "application/json"}});
    const Error e = chat_error(client, {ChatMessage::user("q")});
    EXPECT_EQ(e.kind(), ErrorKind::Http) << e.what();
  }
}

TEST_F(ChatClient, AStatusOutsideSuccessIsAnLlmErrorWithReasonAndBody) {
  OpenAiChatClient client(config());
  struct Case {
    json reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"status", 500}, {"body", "upstream exploded"}},
       "HTTP 500 Internal Server Error: upstream exploded"},
      {{{"status", 429}, {"json", {{"error", "slow down"}}}},
       R"(HTTP 429 Too Many Requests: {"error": "slow down"})"},
      {{{"status", 599}, {"body", ""}}, "HTTP 599 <unknown status code>: "},
      // Invalid UTF-8 in the body becomes U+FFFD.
      {{{"status", 404}, {"body_b64", "b2sg/yE="}}, "HTTP 404 Not Found: ok \xEF\xBF\xBD!"},
      // A 3xx is not followed and is no success either.
      {{{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/elsewhere"}}}},
       "HTTP 302 Found: moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    reply_with(c.reply);
    const Error e = chat_error(client, {ChatMessage::user("q")});
    EXPECT_EQ(e.kind(), ErrorKind::Llm);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(std::string(e.what()), "LLM error: " + c.message);
  }
}

// Some gateways refuse a request by repeating its headers; what the service sends back
// reaches the error text, and from there events and spans, only with the key starred.
TEST_F(ChatClient, AKeyEchoedByTheServiceIsStarredInTheError) {
  struct Case {
    json reply;
    ErrorKind kind;
    std::string shown;  // a part of the message
  };
  const std::vector<Case> cases = {
      {{{"echo_headers", "text"}}, ErrorKind::Llm, "\nAuthorization: Bearer ***\n"},
      {{{"echo_headers", true}}, ErrorKind::Llm, R"("Authorization": "Bearer ***")"},
      // A success reply the client cannot read: the reader quotes the value it met.
      {{{"json", {{"choices", std::string("Bearer ") + kKey}}}},
       ErrorKind::Http,
       R"(invalid type: string "Bearer ***", expected a sequence)"},
  };
  OpenAiChatClient client(config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    reply_with(c.reply);
    const Error e = chat_error(client, {ChatMessage::user("q")});
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_THAT(e.message(), HasSubstr(c.shown));
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr(kKey)));
  }
}

// The key is the secret, not the scheme word before it: an empty key (a local server)
// leaves a refusal that names "Bearer" as it came. A key that is itself a piece of the
// reply's words is starred wherever it stands.
TEST_F(ChatClient, OnlyTheKeyIsStarredNeverTheSchemeWord) {
  const json names_the_scheme = {
      {"status", 401}, {"body", "Missing Bearer token; send Authorization: Bearer <key>"}};
  const json echoes_the_header = {{"echo_headers", "text"}};
  struct Case {
    std::string key;
    json reply;
    std::string shown;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"", names_the_scheme, "Missing Bearer token; send Authorization: Bearer <key>"},
      {"", echoes_the_header, "\nAuthorization: Bearer \n"},
      {"Bear", names_the_scheme, "Missing ***er token; send Authorization: ***er <key>"},
      {"Bear", echoes_the_header, "\nAuthorization: ***er ***\n"},
      {"sk-realkey-123", names_the_scheme,
       "Missing Bearer token; send Authorization: Bearer <key>"},
      {"sk-realkey-123", echoes_the_header, "\nAuthorization: Bearer ***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key \"" + c.key + "\", reply " + c.reply.dump());
    LlmConfig cfg = config();
    cfg.api_key = c.key;
    OpenAiChatClient client(cfg);
    reply_with(c.reply);
    const Error e = chat_error(client, {ChatMessage::user("q")});
    EXPECT_EQ(e.kind(), ErrorKind::Llm);
    EXPECT_THAT(e.message(), HasSubstr(c.shown));
  }
}

TEST_F(ChatClient, TransportFailuresAreHttpErrorsThatNeverShowTheKey) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  std::vector<Error> errors;

  LlmConfig empty_url = config();
  empty_url.base_url = "";
  OpenAiChatClient no_url(empty_url);
  errors.push_back(chat_error(no_url, {ChatMessage::user("q")}));

  LlmConfig bad_key = config();
  bad_key.api_key = std::string(kKey) + "\r\nX-Injected: 1";
  OpenAiChatClient injected(bad_key);
  errors.push_back(chat_error(injected, {ChatMessage::user("q")}));

  LlmConfig closed = config();
  server().script(json::array({{{"reply", {{"close", true}}}}}));  // hangs up mid-request
  OpenAiChatClient hung_up(closed);
  errors.push_back(chat_error(hung_up, {ChatMessage::user("q")}));

  for (const Error& e : errors) {
    EXPECT_EQ(e.kind(), ErrorKind::Http) << e.what();
    EXPECT_THAT(std::string(e.what()), Not(HasSubstr(kKey)));
  }
  // Neither the URL-less nor the injected request went out; the third did.
  EXPECT_EQ(server().requests().size(), 1u);
  vyrn::testing::expect_no_field_contains(*capture, {kKey});
}

TEST_F(ChatClient, LogsOneDebugEventWithUrlAndModelOnly) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  OpenAiChatClient client(config("/v1/"));
  chat(client, {ChatMessage::user("private words")});

  const auto events = capture->events_with_message("sending chat completion request");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Debug);
  EXPECT_EQ(events[0].target, "vyrn_llm::openai");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].field("url"), server().base_url() + "/v1/chat/completions");
  EXPECT_EQ(events[0].field("model"), "gpt-test");

  // A password in the base URL is not logged either.
  LlmConfig with_userinfo = config();
  with_userinfo.base_url =
      "http://bob:pw-hidden@127.0.0.1:" + std::to_string(server().port()) + "/v1";
  OpenAiChatClient client2(with_userinfo);
  chat(client2, {ChatMessage::user("q")});
  const auto second = capture->events_with_message("sending chat completion request");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].field("url"), server().base_url() + "/v1/chat/completions");
  vyrn::testing::expect_no_field_contains(*capture, {kKey, "private words", "pw-hidden"});
}

TEST_F(ChatClient, ConcurrentCallsShareOneClient) {
  server().script(json::array({{{"match", {{"text_contains", "ping"}}},
                                {"reply", {{"content", "pong"}, {"delay_ms", 20}}}}}));
  OpenAiChatClient client(config());
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(asio::co_spawn(pool, client.chat({ChatMessage::user("ping")}, std::nullopt),
                                     asio::use_future));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), "pong");
  EXPECT_EQ(server().requests().size(), 8u);
}

TEST(CreateLlm, AcceptsExactlyTheFiveProviderNames) {
  LlmConfig c;
  c.base_url = "http://127.0.0.1:9";
  c.model = "m";
  for (const char* provider : {"openai", "ollama", "vllm", "lmstudio", "deepseek"}) {
    c.provider = provider;
    EXPECT_NE(dynamic_cast<OpenAiChatClient*>(create_llm(c).get()), nullptr) << provider;
  }
  for (const char* provider : {"OpenAI", "Ollama", " openai", "anthropic", ""}) {
    c.provider = provider;
    try {
      create_llm(c);
      ADD_FAILURE() << "accepted " << provider;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Config);
      EXPECT_EQ(e.message(), std::string("unknown LLM provider: ") + provider);
    }
  }
}

}  // namespace
}  // namespace vyrn::llm
