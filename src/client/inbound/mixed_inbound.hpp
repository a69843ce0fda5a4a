// The mixed inbound: one connection of the local proxy port from accept to
// close. Refuses backed-off networks and everything while the active switch
// is off, sniffs the first byte to choose SOCKS5 or HTTP, and reports how the
// protocol handler ended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "client/inbound/backoff_map.hpp"

namespace vorn::client {

// A protocol handler gets the connection with its first byte still unread.
using ProtocolStatus = base::Status<base::Failure>;
using ProtocolHandler = std::function<asio::awaitable<ProtocolStatus>(asio::ip::tcp::socket&, asio::ip::tcp::endpoint)>;

struct InboundContext {
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<BackoffMap> backoff;
  ProtocolHandler socks5;  // absent: such connections are closed unanswered
  ProtocolHandler http;
};

enum class Sniffed { Socks5, Http, Closed, Unrecognised };

inline constexpr std::chrono::seconds kSniffTimeout{2};

// Peeks at the first byte (waiting at most kSniffTimeout) without consuming it.
asio::awaitable<Sniffed> sniff_first_byte(asio::ip::tcp::socket& socket);

// Runs one accepted connection to its end. Must run on the connection's strand.
asio::awaitable<void> handle_inbound_connection(std::shared_ptr<InboundContext> ctx, asio::ip::tcp::socket socket,
                                                asio::ip::tcp::endpoint peer);

}  // namespace vorn::client
