#pragma once
// Small helpers shared by the client's tests.

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/http/client.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <variant>

namespace vyrn::http::test {

// Runs one request to its end on the pool and returns its reply (or throws its error).
// The outcome crosses to the calling thread as a value, not as an exception_ptr: the
// reference count of libstdc++'s exception_ptr is invisible to ThreadSanitizer.
inline Response send(boost::asio::thread_pool& pool, Client& client, std::string url,
                     std::vector<Header> headers = {},
                     std::optional<std::string> body = std::string("{}")) {
  auto request = [&]() -> boost::asio::awaitable<std::variant<Response, Error>> {
    try {
      co_return co_await client.post(std::move(url), std::move(headers), std::move(body));
    } catch (const Error& e) {
      co_return e;
    }
  };
  auto outcome = boost::asio::co_spawn(pool, request(), boost::asio::use_future).get();
  if (auto* e = std::get_if<Error>(&outcome)) throw *e;
  return std::get<Response>(std::move(outcome));
}

// Spawns `request` on the runtime; `aborted` learns whether it ended as a cancellation
// (it is never set when the runtime ends first and abandons the request).
inline CancelHandle spawn_request(Runtime& runtime, awaitable<Response> request,
                                  std::promise<bool>& aborted) {
  return runtime.spawn(std::move(request), [&aborted](Outcome<Response> outcome) {
    bool was_aborted = false;
    try {
      outcome.value();
    } catch (const boost::system::system_error& e) {
      was_aborted = e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    aborted.set_value(was_aborted);
  });
}

// The Error that `f` throws; a test failure when it throws none.
inline Error error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no vyrn::Error thrown";
  return Error::other("none");
}

// A loopback port on which nothing listens: bound once, then closed again.
inline int refused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace vyrn::http::test
