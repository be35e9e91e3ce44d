#pragma once
// Runs one coroutine to completion on a private io_context and returns its result
// (or rethrows its failure).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace vyrn::test {

template <class T>
T run_sync(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace vyrn::test
