#include "server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"

namespace vorn::server {
namespace {

asio::awaitable<void> accept_loop(asio::io_context& io, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<const ServerContext> context) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::make_strand(io), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: report and keep serving.
      context->log("vorn-server: accept failed: " + ec.message());
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), context), asio::detached);
  }
}

}  // namespace

base::Result<std::unique_ptr<TunnelServer>, ServerStartError> TunnelServer::create(
    asio::io_context& io, ServerConfig config, const base::Clock& clock, std::function<void(std::string_view)> log) {
  auto context = std::make_shared<ServerContext>();
  context->clock = &clock;
  context->log = std::move(log);
  if (config.mode == ServerMode::Standard) {
    auto tls = StandardTlsContext::load(config.certificate_file, config.private_key_file);
    if (!tls) return base::fail(ServerStartError{tls.error().message()});
    context->tls = std::move(*tls);
  } else {
    if (!config.reality_private_key) return base::fail(ServerStartError{"reality mode needs a private key"});
    context->reality.emplace(RealitySettings{*config.reality_private_key, config.hello_retry_request, std::nullopt});
  }
  const asio::ip::tcp::endpoint endpoint(config.listen.ip, config.listen.port);
  context->config = std::move(config);

  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
  std::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::fail(ServerStartError{"cannot listen on " + base::SocketAddress{endpoint.address(), endpoint.port()}.to_string() +
                                       ": " + ec.message()});
  return std::unique_ptr<TunnelServer>(new TunnelServer(io, std::move(acceptor), std::move(context)));
}

void TunnelServer::start() { asio::co_spawn(io_, accept_loop(io_, acceptor_, context_), asio::detached); }

void TunnelServer::stop() {
  asio::post(io_, [acceptor = acceptor_] {
    std::error_code ec;
    acceptor->close(ec);
  });
}

}  // namespace vorn::server
