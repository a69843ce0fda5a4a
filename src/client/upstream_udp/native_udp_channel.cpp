#include "client/upstream_udp/native_udp_channel.hpp"

#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "dns/server_address.hpp"

namespace vorn::client {

namespace {

using base::use_tuple;

// The largest UDP datagram: a packet is never cut short on receipt.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

base::Result<asio::ip::udp::endpoint, std::string> native_udp_endpoint(const ClientConfig& config,
                                                                       std::string_view upstream_id) {
  const UpstreamConfig* upstream = nullptr;
  for (const auto& u : config.upstreams)
    if (u.id == upstream_id) upstream = &u;
  if (upstream == nullptr) return base::fail("native UDP: no upstream `" + std::string(upstream_id) + "` in config");

  auto split = dns::split_server_text(upstream->server);
  std::optional<asio::ip::udp::endpoint> endpoint;
  for (const auto& pinned : upstream->pinned_addresses) {
    if (!pinned.ip.is_v4()) continue;
    endpoint.emplace(pinned.ip, split ? split->port : pinned.port);
    break;
  }
  if (!endpoint && split)
    if (auto literal = base::parse_ipv4_address(split->host)) endpoint.emplace(*literal, split->port);
  if (!endpoint) return base::fail(std::string("native UDP: upstream has no IPv4 address"));
  return *endpoint;
}

NativeUdpChannel::NativeUdpChannel(asio::ip::udp::socket socket, asio::ip::udp::endpoint server,
                                   cloak::NativeUdpKey key)
    : socket_(std::move(socket)), server_(server), key_(std::move(key)), received_(kMaxDatagram) {}

base::Result<std::unique_ptr<NativeUdpChannel>, std::string> NativeUdpChannel::open(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& server, std::string_view uuid_text) {
  auto key = cloak::derive_native_udp_key(uuid_text);
  if (!key) return base::fail(key.error().message());
  asio::ip::udp::socket socket(std::move(executor));
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  // Connected: the kernel passes on only the server's packets and reports
  // where sends cannot go.
  if (!ec) socket.connect(server, ec);
  if (ec) return base::fail("native UDP: cannot open a socket to the upstream: " + ec.message());
  return std::unique_ptr<NativeUdpChannel>(new NativeUdpChannel(std::move(socket), server, std::move(*key)));
}

asio::ip::udp::endpoint NativeUdpChannel::local_endpoint() const {
  asio::error_code ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<std::optional<std::string>> NativeUdpChannel::send(std::uint32_t assoc_id,
                                                                   const base::Destination& target, std::uint16_t port,
                                                                   base::ByteSpan payload) {
  if (auto sealed = cloak::seal_native_udp_into(key_, assoc_id, target, port, payload, sealed_); !sealed)
    co_return sealed.error().message();
  auto [ec, n] = co_await socket_.async_send(asio::buffer(sealed_), use_tuple);
  if (ec) co_return "native UDP: send failed: " + ec.message();
  if (copies_) copies_->schedule(base::ByteSpan(sealed_.data(), sealed_.size()), server_);
  co_return std::nullopt;
}

base::Result<bool, std::string> NativeUdpChannel::send_now(std::uint32_t assoc_id, const base::Destination& target,
                                                           std::uint16_t port, base::ByteSpan payload) {
  if (auto sealed = cloak::seal_native_udp_into(key_, assoc_id, target, port, payload, sealed_); !sealed)
    return base::fail(sealed.error().message());
  make_non_blocking();
  asio::error_code ec;
  socket_.send(asio::buffer(sealed_), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return base::fail("native UDP: send failed: " + ec.message());
  if (copies_) copies_->schedule(base::ByteSpan(sealed_.data(), sealed_.size()), server_);
  return true;
}

// Asio's own waits are unaffected: its reactor and completion port ops
// handle a non-blocking socket as they handle any.
void NativeUdpChannel::make_non_blocking() {
  if (non_blocking_) return;
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  non_blocking_ = !ignored;
}

void NativeUdpChannel::send_copies(std::chrono::microseconds gap) {
  // A copy that finds the socket's buffer full is dropped, never waited for.
  make_non_blocking();
  copies_ = std::make_unique<cloak::NativeUdpCopies>(socket_.get_executor(), gap,
                                                     [this](base::ByteSpan packet, const asio::ip::udp::endpoint&) {
                                                       asio::error_code ec;
                                                       socket_.send(asio::buffer(packet.data(), packet.size()), 0, ec);
                                                     });
}

asio::awaitable<base::Result<NativeUdpChannel::Reply, std::error_code>> NativeUdpChannel::receive(
    std::uint32_t assoc_id) {
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(received_), from, use_tuple);
    // An ICMP report of an earlier send surfaces here; it says nothing
    // about replies still to come and anyone can forge one.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return base::fail(std::error_code(ec));
    if (from != server_) {
      drop();
      continue;
    }
    const base::ByteSpan packet(received_.data(), n);
    auto frame = cloak::open_native_udp_into(key_, packet, plaintext_);
    if (!frame || frame->assoc_id != assoc_id) {
      drop();
      continue;
    }
    // Only now, with the packet authentic, may its nonce move the window.
    const cloak::NativeUdpNonce nonce = cloak::native_udp_nonce(packet);
    if (nonce.prefix == cloak::native_udp_process_prefix() || !replay_.accept(nonce)) {
      drop();
      continue;
    }
    co_return Reply{std::move(frame->target), frame->port, frame->payload};
  }
}

void NativeUdpChannel::close() {
  if (copies_) copies_->close();
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vorn::client
