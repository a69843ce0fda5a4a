// What the system's TCP knows about one connection: its smoothed round-trip
// time. Callers stay free of system headers.
#pragma once

#include <chrono>
#include <optional>

#include <asio/ip/tcp.hpp>

namespace vorn::platform {

// nullopt where the system does not tell (or the socket is not connected).
std::optional<std::chrono::microseconds> tcp_round_trip(asio::ip::tcp::socket& socket);

}  // namespace vorn::platform
