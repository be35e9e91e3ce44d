/*
 * Speaks the OpenAI-compatible chat-completions protocol. chat serialises the configuration and
 * messages into a request body and POSTs it to the configured base URL through the HTTP client
 * that Impl creates once per object. It turns a non-2xx status into Error::llm and a malformed
 * body into Error::http, and otherwise returns the first choice's content. The JsonRecord tables
 * describe the reply shape the decoder checks, and create_llm maps each accepted provider name
 * onto this one client.
 */
#include <vyrn/llm/openai.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/http/client.hpp>

#include <fmt/format.h>

#include <string_view>

namespace vyrn::llm {
namespace {

using R = JsonReader;

// The reply body: only the first choice's content is used, but every choice must be
// well formed.
struct ChoiceMessage {
  // A missing or null content is accepted here and comes back from chat as an empty string.
  std::optional<std::string> content;
};
struct Choice {
  ChoiceMessage message;
};
struct ChatCompletionResponse {
  std::vector<Choice> choices;
};

constexpr JsonRecord<ChoiceMessage, 1> kChoiceMessage{
    "struct ChoiceMessage",
    {{
        {"content", FieldRule::optional,
         [](R& r, ChoiceMessage& m) { m.content = r.read_optional_string(); }},
    }}};

constexpr JsonRecord<Choice, 1> kChoice{
    "struct Choice",
    {{
        {"message", FieldRule::required,
         [](R& r, Choice& c) { c.message = kChoiceMessage.read(r); }},
    }}};

constexpr JsonRecord<ChatCompletionResponse, 1> kChatCompletionResponse{
    "struct ChatCompletionResponse",
    {{
        {"choices", FieldRule::required,
         [](R& r, ChatCompletionResponse& c) {
           // Every element is decoded with kChoice, so one malformed choice fails the whole reply
           // even though only the first is returned.
           c.choices = read_json_list<Choice>(r, [](R& rr) { return kChoice.read(rr); });
         }},
    }}};

// Text-only messages send content as a plain string. With images, content becomes an array holding
// a text part (left out when content is empty) and then one image_url part per image, e.g.
// {"role":"user","content":[{"text":"hi","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}]}.
void write_message(JsonWriter& w, const ChatMessage& m) {
  w.begin_object();
  w.key("role").string(m.role);
  w.key("content");
  if (m.images.empty()) {
    w.string(m.content);
  } else {
    // Content parts; their keys are written in ascending order.
    w.begin_array();
    if (!m.content.empty()) {
      w.begin_object().key("text").string(m.content).key("type").string("text").end_object();
    }
    for (const std::string& image : m.images) {
      w.begin_object();
      w.key("image_url").begin_object().key("url").string(image).end_object();
      w.key("type").string("image_url");
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// The ChatCompletionRequest body, keys in declared order.
std::string request_body(const LlmConfig& config, const std::vector<ChatMessage>& messages,
                         const std::optional<ResponseFormat>& format) {
  JsonWriter w;
  w.begin_object();
  w.key("model").string(config.model);
  w.key("messages").begin_array();
  for (const ChatMessage& m : messages) write_message(w, m);
  w.end_array();
  w.key("temperature").f32(config.temperature);
  w.key("max_tokens").unsigned_int(config.max_tokens);
  // Without a format, the response_format key is left out entirely rather than written as null.
  if (format) {
    w.key("response_format").begin_object().key("type").string(format->type).end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace

struct OpenAiChatClient::Impl {
  LlmConfig config;
  http::Client client;
};

OpenAiChatClient::OpenAiChatClient(LlmConfig config)
    : impl_(std::make_unique<Impl>(Impl{std::move(config), http::Client()})) {}

OpenAiChatClient::~OpenAiChatClient() = default;

std::shared_ptr<OpenAiChatClient> OpenAiChatClient::create(LlmConfig config) {
  return std::make_shared<OpenAiChatClient>(std::move(config));
}

boost::asio::awaitable<std::string> OpenAiChatClient::chat(
    std::vector<ChatMessage> messages, std::optional<ResponseFormat> response_format) {
  const LlmConfig& config = impl_->config;
  std::string url = http::join_url(config.base_url, "/chat/completions");
  std::string body = request_body(config, messages, response_format);
  VYRN_DEBUG("vyrn_llm::openai", "sending chat completion request", {"url", http::url_for_display(url)},
             {"model", config.model});

  std::vector<http::Header> headers{{"Authorization", "Bearer " + config.api_key},
                                    {"Content-Type", "application/json"}};
  // Transport failures arrive as Error::Http from the client and pass through.
  const http::Response response =
      co_await impl_->client.post(std::move(url), std::move(headers), std::move(body));

  // Any status outside 200..299 becomes Error::llm with the status line and the body as repaired
  // UTF-8 text, e.g. "HTTP 429 Too Many Requests: ...".
  if (!response.is_success()) {
    throw Error::llm(fmt::format("HTTP {}: {}", response.status_text(), response.text()));
  }
  ChatCompletionResponse reply;
  try {
    reply = read_json_record(response.body(), kChatCompletionResponse);
  } catch (const JsonError& e) {
    // A reply that arrives but does not match the expected shape is reported as an HTTP error,
    // with its message passed through without_secrets first.
    throw Error::http(
        fmt::format("error decoding response body: {}", response.without_secrets(e.message())));
  }
  // An empty choices list yields an empty reply rather than an error.
  if (reply.choices.empty()) co_return std::string();
  co_return std::move(reply.choices.front().message.content).value_or(std::string());
}

std::shared_ptr<LlmClient> create_llm(const LlmConfig& config) {
  static constexpr std::string_view kProviders[] = {"openai", "ollama", "vllm", "lmstudio",
                                                    "deepseek"};
  for (std::string_view name : kProviders) {
    if (config.provider == name) return OpenAiChatClient::create(config);
  }
  throw Error::config(fmt::format("unknown LLM provider: {}", config.provider));
}

}  // namespace vyrn::llm
