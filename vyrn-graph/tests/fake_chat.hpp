/*
 * A mutex guards both the script queue and the request log, so concurrent chat calls each take a
 * distinct step and every call is logged. Each call logs its request before checking the script,
 * so a call made with no step left is still logged before it throws. Replies and errors are
 * delivered only after one suspension through the caller's executor.
 */
#pragma once
// A scripted chat model: hands out its replies in order (or throws the scripted error)
// and records every request.

#include <vyrn/core/error.hpp>
#include <vyrn/llm/llm.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vyrn::test {

class FakeChat final : public llm::LlmClient {
 public:
  struct Request {
    std::vector<llm::ChatMessage> messages;
    std::optional<llm::ResponseFormat> format;
  };

  // Constructor steps are queued in order, and later push or push_error calls add to the end.
  explicit FakeChat(std::vector<std::variant<std::string, Error>> script = {}) {
    for (auto& step : script) script_.push_back(std::move(step));
  }

  void push(std::string reply) { script_.emplace_back(std::move(reply)); }
  void push_error(Error error) { script_.emplace_back(std::move(error)); }

  boost::asio::awaitable<std::string> chat(
      std::vector<llm::ChatMessage> messages,
      std::optional<llm::ResponseFormat> response_format) override {
    std::variant<std::string, Error> step{std::string()};
    {
      std::lock_guard lock(mutex_);
      // Logging before the empty check means requests() also lists the call that ran out of
      // script.
      requests_.push_back({std::move(messages), std::move(response_format)});
      if (script_.empty()) throw std::logic_error("FakeChat: no scripted reply left");
      step = std::move(script_.front());
      script_.pop_front();
    }
    // Suspend once, as a real client waiting for its reply does.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    // A scripted Error is thrown as a copy; a string step is moved out as the reply.
    if (auto* error = std::get_if<Error>(&step)) throw *error;
    co_return std::get<std::string>(std::move(step));
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can inspect it while other calls go on.
    return requests_;
  }

 private:
  // mutable so the const requests() can still lock.
  mutable std::mutex mutex_;
  std::deque<std::variant<std::string, Error>> script_;
  std::vector<Request> requests_;
};

}  // namespace vyrn::test
