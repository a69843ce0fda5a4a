// One accepted tunnel connection: serving handshake, authentication message
// check, then the authenticated transport. Until the multiplexer serves it,
// the connection stays open and reads cloak records until the peer leaves.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.hpp"
#include "server/reality_accept.hpp"
#include "server/server_config.hpp"
#include "server/standard_accept.hpp"

namespace vorn::server {

// What every connection shares, created once at start-up.
struct ServerContext {
  ServerConfig config;
  std::shared_ptr<const StandardTlsContext> tls;  // standard mode
  std::optional<RealitySettings> reality;         // reality mode
  const base::Clock* clock = nullptr;
  // Where the per-connection lines go (standard error in the program).
  std::function<void(std::string_view)> log;
};

// Runs on the connection's strand (the socket's executor); logs one line
// when the connection is authenticated and one when it ends or fails.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context);

}  // namespace vorn::server
