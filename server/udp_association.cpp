#include "server/udp_association.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "cloak/native_udp.hpp"
#include "cloak/vflow_codec.hpp"
#include "server/association_registry.hpp"
#include "server/native_udp_listener.hpp"
#include "server/target_policy.hpp"
#include "server/target_resolve.hpp"

namespace vorn::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::use_tuple;
// The UDP length field has 16 bits, so a receive into a buffer of this size does not cut a
// datagram short.
constexpr std::size_t kMaxDatagram = 65535;
// Remotes remembered for the way back; beyond this the table starts afresh.
constexpr std::size_t kMaxReplyPaths = 4096;

}  // namespace

// The stop timer is set to the farthest time point and serves as a signal: cancelling it, not its
// expiry, wakes the waiter.
UdpAssociation::UdpAssociation(std::shared_ptr<ConnectionState> connection)
    : connection_(std::move(connection)),
      socket_(connection_->strand()),
      stop_(connection_->strand(), asio::steady_timer::time_point::max()) {}

// The id stays 0 until open() registers, so an association whose socket failed to open has nothing
// to remove.
UdpAssociation::~UdpAssociation() {
  if (id_ != 0) connection_->context().associations->remove(id_);
}

// The object must already be owned by a shared_ptr, since otherwise weak_from_this() would
// register an empty pointer.
std::optional<std::string> UdpAssociation::open() {
  asio::error_code ec;
  // One dual-stack socket reaches IPv4 and IPv6 targets alike; a host
  // without IPv6 gets an IPv4 socket.
  socket_.open(asio::ip::udp::v6(), ec);
  // The option has to be set before bind. A failure in any of the three IPv6 steps leads to the
  // IPv4 fallback below.
  if (!ec) socket_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket_.bind({asio::ip::address_v6::any(), 0}, ec);
  dual_stack_ = !ec;
  if (ec) {
    asio::error_code ignored;
    // The IPv6 socket may be open with only a later step failed, and opening a socket that is
    // already open is an error.
    socket_.close(ignored);
    ec.clear();
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind({asio::ip::address_v4::any(), 0}, ec);
  }
  // Sends never wait: a full socket buffer drops the datagram, as UDP may.
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return "cannot open the association's UDP socket: " + ec.message();
  // Registration comes last, so a failed open leaves no id behind.
  id_ = connection_->context().associations->add(connection_->user(), weak_from_this());
  return std::nullopt;
}

void UdpAssociation::stop() { stop_.cancel(); }

void UdpAssociation::close() {
  connection_->context().associations->remove(id_);
  asio::error_code ignored;
  std::lock_guard lock(sending_);
  socket_.close(ignored);
}

asio::awaitable<void> UdpAssociation::run(cloak::MuxStream& stream) {
  stream_id_ = stream.id();
  auto ready = cloak::encode_control(cloak::UdpAssocReady{id_});
  base::Bytes frame = std::move(ready).value();
  // The client learns its id before the connection lists the association. If this write fails,
  // nothing has been listed yet and there is nothing to undo.
  if (!co_await stream.write(std::move(frame))) co_return;
  connection_->add_association(id_, weak_from_this());
  // The first branch to return cancels the other two, and the operator waits for them to finish,
  // so none still uses the stream afterwards.
  co_await (upload(stream) || download(stream) || wait_stop());
  connection_->remove_association(id_);
  // A clean end of the association ends the stream with FIN.
  (void)co_await stream.shutdown_write();
}

// The error arrives as a value instead of an exception, so a cancelled wait returns normally and
// counts as a finished branch in run().
asio::awaitable<void> UdpAssociation::wait_stop() {
  auto [ec] = co_await stop_.async_wait(use_tuple);
  (void)ec;
}

asio::awaitable<void> UdpAssociation::upload(cloak::MuxStream& stream) {
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk.is_data()) co_return;
    // Counted before decoding, so frames dropped below are included.
    connection_->count_received(chunk.chunk().size());
    auto datagram = cloak::decode_datagram_view(chunk.chunk().bytes());
    if (!datagram) {
      connection_->log_stream(stream_id_, "dropped a datagram frame: " + datagram.error().message());
      continue;
    }
    if (datagram->assoc_id != id_) {
      connection_->log_stream(stream_id_, "dropped a datagram frame for association " +
                                              std::to_string(datagram->assoc_id) + ", not " + std::to_string(id_));
      continue;
    }
    // Awaiting in place keeps the chunk and the decoded datagram alive while send_to_target()
    // refers to them. It also keeps stream datagrams in order, so a slow name lookup holds up
    // those behind it.
    co_await send_to_target(datagram->target, datagram->port, datagram->payload, std::nullopt);
  }
}

asio::awaitable<void> UdpAssociation::send_to_target(const base::Destination& target, std::uint16_t port,
                                                     base::ByteSpan payload,
                                                     std::optional<asio::ip::udp::endpoint> native_source) {
  auto addresses = co_await resolve_target(target, *connection_->context().blocking);
  if (!addresses) {
    connection_->log_stream(stream_id_, "dropped a datagram: " + addresses.error());
    co_return;
  }
  send_to_addresses(*addresses, port, payload, native_source);
}

void UdpAssociation::send_to_addresses(std::vector<asio::ip::address>& addresses, std::uint16_t port,
                                       base::ByteSpan payload,
                                       const std::optional<asio::ip::udp::endpoint>& native_source) {
  if (auto refused = keep_allowed_targets(addresses, connection_->context().config)) {
    connection_->log_stream(stream_id_, "dropped a datagram: " + *refused);
    return;
  }
  asio::ip::address address = addresses.front();
  if (dual_stack_ && address.is_v4()) address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  else if (!dual_stack_ && address.is_v6()) return;  // this host has no IPv6 socket to send it from
  const asio::ip::udp::endpoint to(address, port);
  std::lock_guard lock(sending_);
  if (!socket_.is_open()) return;  // closed meanwhile (while the name was resolved, say)
  if (reply_paths_.size() >= kMaxReplyPaths && !reply_paths_.contains(to)) reply_paths_.clear();
  reply_paths_[to] = native_source;
  asio::error_code ec;
  socket_.send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
  // would_block drops the datagram; other send errors (an ICMP error of an
  // earlier datagram, say) do not end the association.
}

asio::awaitable<void> UdpAssociation::download(cloak::MuxStream& stream) {
  base::Bytes buffer(kMaxDatagram);
  base::Bytes sealed;
  const ServerContext& context = connection_->context();
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, use_tuple);
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;  // ICMP errors of earlier sends surface here
    std::optional<asio::ip::udp::endpoint> native_path;
    {
      std::lock_guard lock(sending_);
      const auto path = reply_paths_.find(from);
      if (path == reply_paths_.end()) continue;  // only remotes the client wrote to may answer
      native_path = path->second;
    }
    const base::ByteSpan payload(buffer.data(), n);
    const auto target = to_target(from.address());
    if (native_path && context.native_udp) {
      auto st = cloak::seal_native_udp_into(context.native_udp->key(connection_->user()), id_, target, from.port(),
                                            payload, sealed);
      if (st)
        context.native_udp->send(base::ByteSpan(sealed.data(), sealed.size()), *native_path,
                                 connection_->copies_native_replies());
      continue;
    }
    base::Bytes frame;
    if (auto st = cloak::encode_datagram_into(frame, id_, target, from.port(), payload); !st) continue;
    connection_->count_sent(n);
    if (!co_await stream.write(std::move(frame))) co_return;
  }
}

bool UdpAssociation::answers_probes() const {
  return connection_->mux().udp_probe() && !connection_->context().config.faults.ignore_udp_probes;
}

void UdpAssociation::deliver_native(base::Destination target, std::uint16_t port, base::ByteSpan payload,
                                    asio::ip::udp::endpoint source) {
  // A game's datagram names an address: sent at once from the listener's
  // thread, with no hand-off to the connection's (another thread when the
  // connection sits on another worker) and no copy.
  std::optional<asio::ip::address> literal;
  if (const auto* v4 = target.as_ipv4()) literal.emplace(*v4);
  else if (const auto* v6 = target.as_ipv6()) literal.emplace(*v6);
  if (literal) {
    std::vector<asio::ip::address> addresses{*literal};
    send_to_addresses(addresses, port, payload, source);
    return;
  }
  asio::co_spawn(
      connection_->strand(),
      send_native(shared_from_this(), std::move(target), port, base::Bytes(payload.begin(), payload.end()), source),
      asio::detached);
}

asio::awaitable<void> UdpAssociation::send_native(std::shared_ptr<UdpAssociation> self, base::Destination target,
                                                  std::uint16_t port, base::Bytes payload,
                                                  asio::ip::udp::endpoint source) {
  // close() may have run between the spawn and this point.
  if (!self->socket_.is_open()) co_return;
  co_await self->send_to_target(target, port, payload, source);
}

asio::awaitable<void> serve_udp_associate(cloak::MuxStream& stream,
                                          const std::shared_ptr<ConnectionState>& connection) {
  auto association = std::make_shared<UdpAssociation>(connection);
  if (auto error = association->open()) {
    connection->log_stream(stream.id(), *error);
    co_return;
  }
  co_await association->run(stream);
  association->close();
}

}  // namespace vorn::server
