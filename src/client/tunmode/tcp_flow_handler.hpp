// One TCP connection captured in TUN mode, from its route decision to the
// end of its relay: through a tunnel stream, direct, or dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "client/tunmode/tun_context.hpp"
#include "tun/tcp_stack.hpp"

namespace vorn::client {

// Runs on the connection's own strand. The program that owns the
// application's socket is looked up first, for the rules that name one.
asio::awaitable<void> handle_tun_tcp_flow(std::shared_ptr<const TunContext> ctx, tun::AcceptedConnection connection);

// "domain-analytics: destination=" and the name without surrounding blanks
// or trailing dots, lowercased.
std::string domain_analytics_line(std::string_view name);

}  // namespace vorn::client
