#pragma once
// Running coroutines to completion in tests, and a scratch directory.

#include <vyrn/core/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace vyrn::history::testing {

// Runs one coroutine on a fresh single-threaded io_context until it is done.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return result.get();
}

// The printed form of the vyrn::Error the coroutine ends with.
template <class T>
std::string error_of(boost::asio::awaitable<T> op) {
  try {
    run(std::move(op));
  } catch (const Error& e) {
    return e.to_string();
  }
  return "<no error>";
}

using vyrn::testing::ScratchDir;

}  // namespace vyrn::history::testing
