// The completion token of every coroutine that awaits I/O: the result comes
// back as a tuple whose first element is the error code, so a failed
// operation is a value to inspect, never an exception.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::base {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace vorn::base
