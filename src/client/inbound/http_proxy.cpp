#include "client/inbound/http_proxy.hpp"

#include <array>

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/use_tuple.hpp"
#include "client/relay/direct_connect.hpp"
#include "client/inbound/http_one_request.hpp"
#include "client/inbound/http_request.hpp"
#include "client/inbound/http_tunnel.hpp"
#include "base/socket_deadline.hpp"
#include "client/route/fake_destination.hpp"
#include "client/route/route_decision.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using Status = base::Status<base::Failure>;
using base::use_tuple;
constexpr std::chrono::seconds kHeadDeadline{5};
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8192;

struct Head {
  std::string head;
  std::string leftover;
};

asio::awaitable<std::optional<Head>> read_head(tcp::socket& s) {
  std::string buffer;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk.data(), n);
    // The limit covers everything read so far, including bytes behind the head: 8192 pass, 8193
    // fail even if the blank line is among them.
    if (buffer.size() > kHeadLimit) co_return std::nullopt;
    // Searching the whole buffer finds a terminator split across two reads; the 4 keeps it in the
    // head.
    if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos)
      co_return Head{buffer.substr(0, end + 4), buffer.substr(end + 4)};
  }
}

asio::awaitable<std::optional<Head>> read_head_within_deadline(tcp::socket& s) {
  // One deadline spans all the reads, so a client sending single bytes gains no time.
  base::SocketDeadline deadline(s, kHeadDeadline);
  auto head = co_await read_head(s);
  if (deadline.expired()) co_return std::nullopt;
  co_return head;
}

// Refusals end the connection successfully; a failed write changes nothing.
asio::awaitable<Status> refuse(tcp::socket& s, std::string_view response) {
  co_await asio::async_write(s, asio::buffer(response), use_tuple);
  co_return base::Unit{};
}

}  // namespace

asio::awaitable<base::Status<base::Failure>> serve_http_proxy(std::shared_ptr<ProxyContext> ctx, tcp::socket& s) {
  auto head = co_await read_head_within_deadline(s);
  if (!head) co_return co_await refuse(s, http_responses::kTimeout);
  auto request = parse_http_request(head->head, head->leftover);
  if (!request) co_return co_await refuse(s, http_responses::kBadRequest);

  base::Destination& target = request->destination.host;
  dns::FakeIpHold hold;  // a fake target keeps its name while the connection lives
  if (!resolve_fake_destination(*ctx->fake_ips, target, &hold))
    co_return co_await refuse(s, http_responses::kBadGateway);

  const std::uint16_t port = request->destination.port;
  RouteOutcome outcome =
      decide_route(*ctx->rules, *ctx->config, ctx->pools, RouteRequest{target, port, std::nullopt, false});
  switch (outcome.kind) {
    case RouteOutcome::Kind::Block: co_return co_await refuse(s, http_responses::kForbidden);
    case RouteOutcome::Kind::Direct:
      if (request->connect) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(http_responses::kEstablished), use_tuple);
        if (ec) co_return base::fail(base::os_failure(ec));
      }
      if (request->message_end)
        co_return co_await connect_direct_one_request(ctx->blocking, target, port, s, std::move(request->pending),
                                                      *request->message_end);
      co_return co_await connect_direct(ctx->blocking, target, port, s, std::move(request->pending));
    case RouteOutcome::Kind::Tunnel: break;
  }
  co_return co_await carry_http_through_tunnel(*ctx, s, std::move(*request), std::move(outcome.upstream));
}

}  // namespace vorn::client
