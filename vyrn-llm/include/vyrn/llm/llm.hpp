#pragma once
// The chat-model interface: the messages that travel, the requested reply format, the
// abstract client every part of the engine talks to, and the factory that picks the
// implementation from the llm section of the configuration.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyrn {
struct LlmConfig;
}

namespace vyrn::llm {

// One message of a conversation. `images` are image references (URLs or data URLs),
// each sent as an image part of the message, in list order.
struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<std::string> images;

  static ChatMessage system(std::string content) {
    return {"system", std::move(content), {}};
  }
  static ChatMessage user(std::string content) { return {"user", std::move(content), {}}; }

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The reply format asked of the chat model; only "json_object" is ever built.
struct ResponseFormat {
  std::string type;

  static ResponseFormat json_object() { return {"json_object"}; }

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;
};

// A chat model. Implementations are shared between tasks and threads and hold no
// state between calls. Failures are thrown as vyrn::Error.
class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // Sends the messages and returns the reply text of the first choice exactly as
  // received (no trimming, no unwrapping). The arguments are taken by value: the
  // coroutine owns them however long it is suspended.
  virtual boost::asio::awaitable<std::string> chat(
      std::vector<ChatMessage> messages,
      std::optional<ResponseFormat> response_format = std::nullopt) = 0;
};

// Builds the chat client named by `config.provider`: "openai", "ollama", "vllm",
// "lmstudio" and "deepseek" (compared exactly) all give the OpenAI-compatible client.
// Anything else throws Error::config("unknown LLM provider: {provider}").
std::shared_ptr<LlmClient> create_llm(const LlmConfig& config);

}  // namespace vyrn::llm
