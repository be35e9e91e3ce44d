#pragma once
// The OpenAI-compatible chat-completions client.

#include <vyrn/llm/llm.hpp>

#include <memory>

namespace vyrn::llm {

// POSTs {base_url without trailing "/"}/chat/completions with a bearer token. One HTTP
// client per object, created with it and shared by every call (connections are pooled);
// no retry, no time-out of its own.
class OpenAiChatClient final : public LlmClient {
 public:
  // Keeps a copy of the configuration and creates the HTTP client. Makes no provider
  // test.
  explicit OpenAiChatClient(LlmConfig config);
  static std::shared_ptr<OpenAiChatClient> create(LlmConfig config);
  ~OpenAiChatClient() override;

  OpenAiChatClient(const OpenAiChatClient&) = delete;
  OpenAiChatClient& operator=(const OpenAiChatClient&) = delete;

  boost::asio::awaitable<std::string> chat(
      std::vector<ChatMessage> messages,
      std::optional<ResponseFormat> response_format = std::nullopt) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyrn::llm
