// The completion token of every awaited asio operation: its error code comes back in a tuple
// with its result, so no exception crosses a coroutine.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
