// One connection round of a dial: an attempt per candidate address, started
// 350 ms apart, each bounded to 4 s; the first transport to come up wins and
// the rest are stopped. Starting the multiplexer is the dialer's business.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "base/socket_address.hpp"
#include "cloak/transport.hpp"

namespace vorn::client {

// Connects and authenticates the transport to one address (connect_transport
// in production); the error is its display text.
using TransportConnector =
    std::function<asio::awaitable<base::Result<cloak::TunnelTransport, std::string>>(asio::ip::tcp::endpoint)>;

struct RoundTimings {
  std::chrono::milliseconds stagger{350};
  std::chrono::milliseconds attempt_limit{4000};
};

struct RoundWin {
  cloak::TunnelTransport transport;
  base::SocketAddress address;
};

using RoundResult = base::Result<RoundWin, std::string>;

// "upstream `{id}`: connect exceeded global 8 s deadline"
std::string deadline_exceeded_text(std::string_view id);

// Must run on a strand: the attempts, their timers and their cancellation
// share the caller's executor. `deadline` bounds the whole round.
asio::awaitable<RoundResult> run_connection_round(std::string id, std::string label,
                                                  std::vector<base::SocketAddress> candidates,
                                                  TransportConnector connect,
                                                  std::chrono::steady_clock::time_point deadline, RoundTimings timings);

}  // namespace vorn::client
