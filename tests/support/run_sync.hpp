#pragma once
// Runs one awaitable to completion on a private io_context and returns its result
// (or rethrows its exception).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace vyrn::testing {

template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context ctx;
  auto future = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run();
  return future.get();
}

}  // namespace vyrn::testing
