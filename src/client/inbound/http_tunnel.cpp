#include "client/inbound/http_tunnel.hpp"

#include <algorithm>
#include <chrono>

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/failure.hpp"
#include "base/route_log.hpp"
#include "base/transport_counters.hpp"
#include "base/use_tuple.hpp"
#include "client/flows/flow_board.hpp"
#include "client/relay/tunnel_relay.hpp"
#include "client/inbound/http_one_request.hpp"
#include "client/inbound/http_proxy.hpp"
#include "client/upstream/tunnel_open.hpp"
#include "cloak/mux_failure.hpp"

namespace vorn::client {
namespace {

using asio::ip::tcp;
using Status = base::Status<base::Failure>;
using base::use_tuple;
// Bit in the tunnel's caps.flags that picks the wait: flags of 0x21 contain it and give 10
// seconds, 0x01 does not and gives 250 ms.
constexpr std::uint32_t kConfirmsConnects = 0x20;
constexpr std::chrono::seconds kConfirmWait{10};
constexpr std::chrono::milliseconds kShortConfirmWait{250};

// A usable stream with the message read while waiting; first stays empty when a server without the
// confirm flag was silent.
struct Confirmed {
  TunnelStream tunnel;
  std::optional<TunnelFirstMessage> first;
};
using Confirmation = base::Result<Confirmed, base::Failure>;

// Waits for the stream's first message. An ending stream gives nullopt;
// the caller decides what that means.
enum class Wait { Confirmed, TimedOut, Ended };
asio::awaitable<Wait> await_first(TunnelStream& tunnel, std::optional<TunnelFirstMessage>& first) {
  const bool long_wait = (tunnel.caps.flags & kConfirmsConnects) != 0;
  std::chrono::steady_clock::duration limit = kShortConfirmWait;
  if (long_wait) limit = kConfirmWait;
  auto got = co_await tunnel.stream.read_within(limit);
  if (!got) {
    if (long_wait) co_return Wait::TimedOut;
    co_return Wait::Confirmed;  // a server that does not confirm: take the stream as it is
  }
  // An end is reported after the short wait too, so a stream closed at once can still be retried
  // on the fallback.
  if (!got->is_data()) co_return Wait::Ended;
  first.emplace(TunnelFirstMessage{std::move(got->chunk())});
  co_return Wait::Confirmed;
}

asio::awaitable<Confirmation> confirm_on_fallback(ProxyContext& ctx, const std::string& label, const std::string& id,
                                                  const std::string& fallback, cloak::VflowRequest request) {
  base::route_log("warn: " + label + ": tunnel(" + id +
                  ") closed during HTTP CONNECT setup; retrying fallback tunnel(" + fallback + ")");
  auto reopened = co_await ctx.tunnels->open_pooled(label, fallback, std::move(request));
  if (!reopened) co_return base::fail(std::move(reopened).error());
  Confirmed out{std::move(reopened).value(), std::nullopt};
  // The last attempt: whatever goes wrong here is returned as an error, with no further upstream
  // tried.
  switch (co_await await_first(out.tunnel, out.first)) {
    case Wait::Confirmed: co_return out;
    case Wait::TimedOut:
      co_return base::fail(label + ": fallback tunnel(" + fallback + ") did not confirm upstream connect within 10s");
    case Wait::Ended: break;
  }
  co_return base::fail(label + ": fallback tunnel(" + fallback + ") closed during HTTP CONNECT setup");
}

asio::awaitable<Confirmation> confirm_connect(ProxyContext& ctx, const std::string& label, TunnelStream tunnel,
                                              cloak::VflowRequest request) {
  // Copied before the tunnel is moved away, because the failure paths below still need it.
  const std::string id = tunnel.upstream_id;
  Confirmed out{std::move(tunnel), std::nullopt};
  switch (co_await await_first(out.tunnel, out.first)) {
    case Wait::Confirmed: co_return out;
    case Wait::TimedOut:
      co_await ctx.tunnels->record_failure(id);
      co_return base::fail(label + ": tunnel(" + id + ") did not confirm upstream connect within 10s");
    case Wait::Ended: break;
  }
  // A stream that ended on a live connection is not recorded against the upstream; only a lost
  // connection is, besides the timeout above.
  if (!out.tunnel.stream.connection_alive()) co_await ctx.tunnels->record_failure(id);
  const auto& fallback = ctx.config->fallback_upstream;
  // Retrying needs a configured fallback that is another upstream and has a pool. If the fallback
  // is the tunnel that just closed, the call fails without a second try.
  if (fallback && *fallback != id && ctx.tunnels->has_pool(*fallback))
    co_return co_await confirm_on_fallback(ctx, label, id, *fallback, std::move(request));
  co_return base::fail(label + ": tunnel(" + id + ") closed during HTTP CONNECT setup");
}

}  // namespace

asio::awaitable<Status> carry_http_through_tunnel(ProxyContext& ctx, tcp::socket& s, HttpRequest request,
                                                  std::string upstream) {
  const std::string label = request.connect ? "open HTTP CONNECT stream" : "open HTTP proxy stream";
  base::Bytes& pending = request.pending;
  const std::size_t initial_size = std::min(pending.size(), cloak::VFLOW_MAX_INITIAL_DATA);
  base::Bytes initial(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(initial_size));
  std::string shown = base::format_destination(request.destination.host, request.destination.port);
  auto vflow = cloak::VflowRequest::make(cloak::VflowCommand::Connect, std::move(request.destination.host),
                                         request.destination.port, std::move(initial));

  auto opened = co_await open_tunnel(ctx.tunnels.get(), TunnelKind::Pooled, label, std::move(upstream), vflow);
  if (!opened) co_return base::fail(std::move(opened).error().wrapped("open stream failed: "));
  TunnelStream tunnel = std::move(opened).value();
  std::optional<TunnelFirstMessage> first;
  if (request.connect) {
    auto confirmed = co_await confirm_connect(ctx, label, std::move(tunnel), std::move(vflow));
    if (!confirmed) co_return base::fail(std::move(confirmed).error().wrapped("open stream failed: "));
    tunnel = std::move(confirmed->tunnel);
    first = std::move(confirmed->first);
  }
  auto flow = track_flow(tunnel, std::nullopt, std::move(shown));

  auto& counters = base::transport_counters();
  counters.add(base::Counter::data_bytes_sent, initial_size);
  if (pending.size() > initial_size) {
    base::ByteSpan rest = base::ByteSpan(pending).subspan(initial_size);
    auto written = co_await tunnel.stream.write(rest);
    if (!written) co_return base::fail(cloak::mux_failure(written.error()));
    counters.add(base::Counter::data_bytes_sent, rest.size());
  }
  if (request.connect) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(http_responses::kEstablished), use_tuple);
    if (ec) co_return base::fail(base::os_failure(ec));
  }
  // A plain request: its own relay, which stops at the request's end (the
  // socket stays on this worker, a plain exchange being short).
  if (request.message_end) co_return co_await relay_tunnel_one_request(s, tunnel.stream, *request.message_end);
  co_return co_await relay_tunnel_beside_connection(s, tunnel.stream, std::move(first));
}

}  // namespace vorn::client
