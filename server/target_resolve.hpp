// Where a VFLOW target lives: IP literals as they are, names through the
// system resolver on the blocking-work pool (it never runs on the runtime).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "base/destination.hpp"
#include "base/result.hpp"

namespace vorn::server {

// The target's addresses in the resolver's order, or why there are none.
asio::awaitable<base::Result<std::vector<asio::ip::address>, std::string>> resolve_target(
    const base::Destination& target, asio::thread_pool& pool);

// A socket connected (no delay set) to the first of `addresses` that
// answers on `port` within `limit` each, or the last connect error's text.
// `wanted`, asked each second while a connect is pending, ends the attempt
// (no further address tried) once it says no: a client that left must not
// keep its target sockets for the whole limit.
asio::awaitable<base::Result<asio::ip::tcp::socket, std::string>> connect_first(
    asio::any_io_executor executor, const std::vector<asio::ip::address>& addresses, std::uint16_t port,
    std::chrono::seconds limit, std::function<bool()> wanted = {});

// The address as a destination; IPv4-mapped IPv6 comes out as IPv4.
base::Destination to_target(const asio::ip::address& address);

}  // namespace vorn::server
