#include "client/tunmode/captured_dns.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "base/use_tuple.hpp"
#include "dns/own_query_ports.hpp"
#include "dns/split_dns_resolver.hpp"
#include "dns/split_dns_server.hpp"

namespace vorn::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::use_tuple;

asio::awaitable<void> answer_datagram(std::shared_ptr<const TunContext> ctx, tun::UdpIngressItem item) {
  auto response = co_await ctx->resolver->handle_query(std::move(item.payload));
  if (response) item.reply->send(std::move(*response));
}

// Reads exactly the buffer unless the program closes or the limit passes.
asio::awaitable<bool> read_within(tun::TunTcpStream& stream, asio::mutable_buffer buffer, std::chrono::seconds limit) {
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(limit);
  auto outcome = co_await (asio::async_read(stream, buffer, use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(outcome);
  co_return !ec && n == buffer.size();
}

}  // namespace

bool is_captured_dns(const TunContext& ctx, const tun::Ipv4Endpoint& application, const tun::Ipv4Endpoint& remote) {
  return ctx.resolver && remote.port == kDnsPort && !dns::own_query_ports().contains(application.port);
}

void answer_captured_dns_datagram(asio::any_io_executor executor, std::shared_ptr<const TunContext> ctx,
                                  tun::UdpIngressItem item) {
  asio::co_spawn(executor, answer_datagram(std::move(ctx), std::move(item)), asio::detached);
}

asio::awaitable<base::Status<base::Failure>> serve_captured_dns_tcp(const TunContext& ctx, tun::TunTcpStream& stream) {
  const auto limit = dns::SplitDnsServer::kTcpReadTimeout;
  for (;;) {
    std::array<std::uint8_t, 2> prefix{};
    if (!co_await read_within(stream, asio::buffer(prefix), limit)) break;
    const std::size_t length = (std::size_t{prefix[0]} << 8) | prefix[1];
    if (length == 0 || length > dns::SplitDnsServer::kMaxTcpMessage) break;
    base::Bytes request(length);
    if (!co_await read_within(stream, asio::buffer(request), limit)) break;
    auto response = co_await ctx.resolver->handle_query(std::move(request));
    if (!response || response->size() > 0xFFFF) break;
    const std::array<std::uint8_t, 2> out_prefix{static_cast<std::uint8_t>(response->size() >> 8),
                                                 static_cast<std::uint8_t>(response->size())};
    std::array<asio::const_buffer, 2> parts{asio::buffer(out_prefix), asio::buffer(*response)};
    auto [ec, n] = co_await asio::async_write(stream, parts, use_tuple);
    (void)n;
    if (ec) break;
  }
  asio::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
  co_return base::Unit{};
}

}  // namespace vorn::client
