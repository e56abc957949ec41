// Runs one coroutine to its end on a private io_context, for tests of
// asynchronous APIs from plain (non-coroutine) test bodies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace test_support {

namespace detail {

// co_spawn hands a default-constructed value to its handler when the
// coroutine throws, which many result types (std::expected of a type without
// a default) do not have; so the value is stored from inside a void coroutine.
template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> inner, std::optional<T>& out) {
  out.emplace(co_await std::move(inner));
}

}  // namespace detail

// Spawns `awaitable` on a fresh io_context, runs the context until the
// coroutine (and every handler it left behind) has finished, and returns the
// coroutine's value. An exception that escapes the coroutine is rethrown
// here. The io_context, with its blocking pool, is gone when this returns.
template <typename T>
T run_async(boost::asio::awaitable<T> awaitable) {
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  {
    boost::asio::io_context context;
    auto finished = [&failure](std::exception_ptr error) { failure = error; };
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(context, std::move(awaitable), finished);
    } else {
      boost::asio::co_spawn(context, detail::store_result(std::move(awaitable), value), finished);
    }
    context.run();
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace test_support
