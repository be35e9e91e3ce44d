#pragma once
// Runs one awaitable (void ones too) on a thread pool and waits for it. A vyrn::Error it throws is
// copied on the worker and handed back as a value, so the exception object itself never
// crosses threads (its reference count lives in the uninstrumented C++ runtime, which a
// ThreadSanitizer build would report as a race).

#include <vyrn/core/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <variant>

namespace vyrn::testing {

template <class T>
using Settled = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
std::variant<Settled<T>, Error> settle_on(boost::asio::thread_pool& pool,
                                          boost::asio::awaitable<T> op) {
  using Result = std::variant<Settled<T>, Error>;
  auto settle = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<Result> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        co_return Result(std::in_place_index<0>);
      } else {
        co_return Result(std::in_place_index<0>, co_await std::move(inner));
      }
    } catch (const Error& e) {
      co_return Result(std::in_place_index<1>, e);
    }
  };
  return boost::asio::co_spawn(pool, settle(std::move(op)), boost::asio::use_future).get();
}

// The value, or the error thrown again on this thread.
template <class T>
Settled<T> run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> op) {
  auto result = settle_on(pool, std::move(op));
  if (result.index() == 1) throw std::get<1>(std::move(result));
  return std::get<0>(std::move(result));
}

// The error; a test failure when the operation succeeds.
template <class T>
Error error_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> op) {
  auto result = settle_on(pool, std::move(op));
  if (result.index() == 1) return std::get<1>(std::move(result));
  ADD_FAILURE() << "the operation succeeded";
  return Error::other("none");
}

}  // namespace vyrn::testing
