#pragma once
// The embedding interface and the factory that picks the implementation from the
// embedding section of the configuration.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vyrn {
struct EmbeddingConfig;
}

namespace vyrn::embedding {

// An embedding model. Implementations are shared between tasks and threads and hold no
// state between calls. Failures are thrown as vyrn::Error.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector per element of the reply, in reply order; callers pair vector i with
  // text i. The texts are taken by value: the coroutine owns them while suspended.
  virtual boost::asio::awaitable<std::vector<std::vector<float>>> embed(
      std::vector<std::string> texts) = 0;
};

// "openai", "ollama", "vllm", "lmstudio" and "deepseek" (compared exactly) give the
// OpenAI-compatible embedder; "fastembed" is refused with its own message; anything
// else throws Error::config("unknown embedding provider: {provider}").
std::shared_ptr<Embedder> create_embedder(const EmbeddingConfig& config);

}  // namespace vyrn::embedding
