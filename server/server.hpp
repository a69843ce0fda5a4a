// The accept loop of vorn-server: binds the listen address at creation (so
// start-up errors surface there) and serves each connection on its own strand.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/clock.hpp"
#include "base/output.hpp"
#include "base/result.hpp"
#include "server/connection.hpp"
#include "server/origin_flight.hpp"
#include "server/server_config.hpp"

namespace vorn::server {

struct ServerStartError {
  std::string text;
  const std::string& message() const { return text; }
};

class TunnelServer {
 public:
  // Loads key material and binds; `clock` must outlive the server.
  static base::Result<std::unique_ptr<TunnelServer>, ServerStartError> create(
      asio::io_context& io, ServerConfig config, const base::Clock& clock,
      std::function<void(std::string_view)> log = base::err_line);

  asio::ip::tcp::endpoint local_endpoint() const { return acceptor_->local_endpoint(); }
  // Where each accepted connection runs (a strand of its own); by default a
  // strand of the io_context the server was made with. Set before start().
  void place_connections(std::function<asio::any_io_executor()> place) { place_ = std::move(place); }
  // Where a stream beside others of its connection runs; by default where
  // the next connection would. Set before start().
  void place_streams(StreamPlacement place) { place_streams_ = std::move(place); }
  // Starts accepting; connections run until they end by themselves.
  void start();
  // Stops accepting new connections.
  void stop();

 private:
  TunnelServer(asio::io_context& io, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
               std::shared_ptr<const ServerContext> context)
      : io_(io), acceptor_(std::move(acceptor)), context_(std::move(context)) {}

  asio::io_context& io_;
  std::function<asio::any_io_executor()> place_;
  StreamPlacement place_streams_;
  // Shared with the accept loop, whose frame may outlive this object until
  // the io_context is destroyed.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<const ServerContext> context_;
  // Paces the heap trim after bursts; cancelled by stop().
  std::shared_ptr<asio::steady_timer> trim_timer_;
  // Reality mode with an origin: its flight, read again while we run.
  std::shared_ptr<OriginFlightHolder> origin_flight_;
  bool origin_flight_read_ = false;
  std::shared_ptr<asio::steady_timer> origin_timer_;
};

}  // namespace vorn::server
