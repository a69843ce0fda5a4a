#include "dns/split_dns_server.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/output.hpp"
#include "base/use_tuple.hpp"
#include "platform/listener_reuse.hpp"
#include "platform/socket_inheritance.hpp"

namespace vorn::dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using base::use_tuple;
constexpr std::size_t kUdpReceiveBuffer = 1500;

// Windows reports an ICMP port-unreachable for an earlier reply as a reset
// on the next receive; it says nothing about this socket.
bool is_stale_icmp_report(const asio::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

// Reads exactly buf.size() bytes unless the deadline passes first.
asio::awaitable<bool> read_within(tcp::socket& socket, asio::mutable_buffer buf, std::chrono::seconds limit) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  // The first side to finish cancels the other. Errors arrive as values, so a failed read also
  // ends the wait at once instead of running until the timer. Index 0 means the read finished
  // first.
  auto outcome = co_await (asio::async_read(socket, buf, use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(outcome);
  co_return !ec && n == buf.size();
}

}  // namespace

SplitDnsServer::SplitDnsServer(asio::any_io_executor executor, std::shared_ptr<const SplitDnsResolver> resolver,
                               std::string listen_text, LineSink err)
    : executor_(executor),
      udp_strand_(asio::make_strand(executor)),
      tcp_strand_(asio::make_strand(executor)),
      resolver_(std::move(resolver)),
      listen_text_(std::move(listen_text)),
      err_(std::move(err)),
      udp_(udp_strand_) {
  if (!err_) err_ = [](std::string_view l) { base::err_line(l); };
}

base::Result<std::shared_ptr<SplitDnsServer>, DnsStartError> SplitDnsServer::bind(
    asio::any_io_executor executor, std::string_view listen, std::shared_ptr<const SplitDnsResolver> resolver,
    LineSink err) {
  auto address = base::parse_socket_address(listen);
  if (!address) {
    return base::fail(
        DnsStartError{"dns.listen is not a valid socket address: " + std::string(base::kInvalidSocketAddress)});
  }
  auto server = std::make_shared<SplitDnsServer>(executor, std::move(resolver), address->to_string(), std::move(err));

  // With port 0 the UDP socket picks a free port, which TCP may already hold
  // (another program's connection): pick again rather than serve UDP alone.
  constexpr int kFreePortTries = 8;
  for (int attempt = 1;; ++attempt) {
    udp::endpoint udp_at(address->ip, address->port);
    asio::error_code ec;
    server->udp_.open(udp_at.protocol(), ec);
    if (!ec) platform::keep_from_children(server->udp_, ec);
    if (!ec) server->udp_.bind(udp_at, ec);
    if (ec) {
      return base::fail(
          DnsStartError{"cannot bind the split-DNS UDP socket on " + server->listen_text_ + ": " + ec.message()});
    }
    auto bound = server->udp_.local_endpoint();
    server->udp_address_ = {bound.address(), bound.port()};

    // Same port as UDP, which matters when the configuration asked for port 0.
    tcp::endpoint tcp_at(bound.address(), bound.port());
    tcp::acceptor acceptor(server->tcp_strand_);
    acceptor.open(tcp_at.protocol(), ec);
    if (!ec) platform::keep_from_children(acceptor, ec);
    if (!ec) platform::reuse_listener_address(acceptor, ec);
    if (!ec) acceptor.bind(tcp_at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      server->tcp_.emplace(std::move(acceptor));
      break;
    }
    if (address->port == 0 && ec == asio::error::address_in_use && attempt < kFreePortTries) {
      asio::error_code ignored;
      server->udp_.close(ignored);
      continue;
    }
    server->err_("vorn-dns: TCP listener disabled on " + server->listen_text_ + ": " + ec.message());
    break;
  }
  return server;
}

void SplitDnsServer::start(LineSink out) {
  // The address the socket really got (differs from the setting for port 0).
  std::string line = "vorn-dns: split-DNS resolver listening on " + udp_address_.to_string();
  if (out) {
    out(line);
  } else {
    base::out_line(line);
  }
  // The lambdas hold self for as long as their loops run, so the server outlives them even if the
  // caller drops its pointer.
  auto self = shared_from_this();
  asio::co_spawn(
      udp_strand_, [self] { return self->supervise_udp(); }, asio::detached);
  if (tcp_)
    asio::co_spawn(
        tcp_strand_, [self] { return self->serve_tcp(); }, asio::detached);
}

void SplitDnsServer::stop() {
  // Set before the closes are posted, so that a loop woken by its closed socket sees the flag and
  // does not take the error for a fault. The closes run on the strands because a socket object
  // must not be used from two threads at once. Connections already accepted are not closed here.
  stopped_ = true;
  auto self = shared_from_this();
  asio::post(udp_strand_, [self] {
    asio::error_code ignored;
    self->udp_.close(ignored);
  });
  asio::post(tcp_strand_, [self] {
    asio::error_code ignored;
    if (self->tcp_) self->tcp_->close(ignored);
  });
}

asio::awaitable<void> SplitDnsServer::supervise_udp() {
  asio::steady_timer pause(udp_strand_);
  while (!stopped_) {
    asio::error_code ec = co_await serve_udp();
    if (stopped_) break;
    if (ec) {
      err_("vorn-dns: UDP serve error (" + ec.message() + "), restarting in 100 ms");
      // Without the pause, an error that returns at once would make this loop spin and flood the
      // log.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
    }
  }
}

asio::awaitable<asio::error_code> SplitDnsServer::serve_udp() {
  std::array<std::uint8_t, kUdpReceiveBuffer> buf;
  auto self = shared_from_this();
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, use_tuple);
    // Tested before ec, since closing the socket completes the receive with an error that should
    // not be reported.
    if (stopped_) co_return asio::error_code{};
    if (ec && is_stale_icmp_report(ec)) continue;
    if (ec) co_return ec;
    // The next receive overwrites buf while this query may still be waiting on a lookup, so the
    // coroutine gets its own copy. Spawning it lets the loop go back to receiving without waiting
    // for the answer.
    base::Bytes request(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    asio::co_spawn(
        udp_strand_,
        [self, request = std::move(request), from]() mutable {
          return self->answer_datagram(std::move(request), from);
        },
        asio::detached);
  }
}

asio::awaitable<void> SplitDnsServer::answer_datagram(base::Bytes request, udp::endpoint from) {
  auto response = co_await resolver_->handle_query(std::move(request));
  if (!response) co_return;
  // A lost reply is the client's to retry.
  co_await udp_.async_send_to(asio::buffer(*response), from, use_tuple);
}

asio::awaitable<void> SplitDnsServer::serve_tcp() {
  auto self = shared_from_this();
  asio::steady_timer pause(tcp_strand_);
  while (!stopped_) {
    // Each connection gets a fresh strand: the read and the timer racing in read_within cannot run
    // their handlers at once, while separate connections can still proceed side by side.
    auto [ec, socket] = co_await tcp_->async_accept(asio::make_strand(executor_), use_tuple);
    if (stopped_) break;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Taken beforehand because the call below also moves the socket into the lambda, and function
    // arguments have no fixed order of evaluation.
    auto ex = socket.get_executor();
    asio::co_spawn(
        ex, [self, s = std::move(socket)]() mutable { return self->serve_tcp_connection(std::move(s)); },
        asio::detached);
  }
}

// One query per connection (RFC 1035 section 4.2.2 framing); the socket
// closes when this returns.
asio::awaitable<void> SplitDnsServer::serve_tcp_connection(tcp::socket socket) {
  std::array<std::uint8_t, 2> prefix;
  if (!co_await read_within(socket, asio::buffer(prefix), kTcpReadTimeout)) co_return;
  // The length is big-endian: bytes 0x01 0x2C give 256 + 44 = 300.
  std::size_t length = static_cast<std::size_t>((prefix[0] << 8) | prefix[1]);
  // Checked before the buffer is allocated, so the client's prefix cannot ask for more than
  // kMaxTcpMessage bytes.
  if (length == 0 || length > kMaxTcpMessage) co_return;
  base::Bytes request(length);
  // The limit starts anew for the body, so a client may take up to twice kTcpReadTimeout in all.
  if (!co_await read_within(socket, asio::buffer(request), kTcpReadTimeout)) co_return;

  auto response = co_await resolver_->handle_query(std::move(request));
  // The two-byte prefix can state 65535 at most; a longer response would have its length cut by
  // the cast below.
  if (!response || response->size() > 0xFFFF) co_return;
  // Prefix and message share one buffer, so a single write sends both in order.
  base::Bytes framed;
  framed.reserve(response->size() + 2);
  base::ByteWriter w(framed);
  w.put_u16be(static_cast<std::uint16_t>(response->size()));
  w.put_bytes(*response);
  co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
}

}  // namespace vorn::dns
