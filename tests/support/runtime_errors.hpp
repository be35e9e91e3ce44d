#pragma once
// Runs one operation on a vyrn::Runtime and hands back the vyrn::Error it ends with. The
// error is copied on the worker and returned as a value: the exception object never
// crosses threads (its reference count lives in the uninstrumented C++ runtime, which a
// ThreadSanitizer build would report as a race).

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vyrn::testing {

template <class T>
std::optional<Error> error_from(Runtime& runtime, awaitable<T> op) {
  auto settle = [](awaitable<T> inner) -> awaitable<std::optional<Error>> {
    try {
      co_await std::move(inner);
    } catch (const Error& e) {
      co_return e;
    }
    co_return std::nullopt;
  };
  return runtime.block_on(settle(std::move(op)));
}

// The error; a test failure when the operation succeeds.
template <class T>
Error expect_error(Runtime& runtime, awaitable<T> op) {
  if (auto error = error_from(runtime, std::move(op))) return *std::move(error);
  ADD_FAILURE() << "expected an error";
  return Error::other("");
}

}  // namespace vyrn::testing
