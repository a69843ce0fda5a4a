#include "server/native_udp_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/socket_address.hpp"
#include "base/use_tuple.hpp"
#include "cloak/native_udp_probe.hpp"
#include "cloak/replay_window.hpp"
#include "server/udp_association.hpp"

namespace vorn::server {
namespace {

using base::use_tuple;
constexpr auto kLogInterval = std::chrono::seconds(1);

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  return base::SocketAddress{e.address(), e.port()}.to_string();
}

}  // namespace

NativeUdpListener::NativeUdpListener(asio::ip::udp::socket socket, std::vector<cloak::NativeUdpKey> keys,
                                     std::shared_ptr<AssociationRegistry> registry,
                                     std::function<void(std::string_view)> log)
    : socket_(std::move(socket)), keys_(std::move(keys)), registry_(std::move(registry)), log_(std::move(log)) {}

asio::ip::udp::socket NativeUdpListener::bind(asio::io_context& io, const asio::ip::udp::endpoint& endpoint,
                                              asio::error_code& ec) {
  asio::ip::udp::socket socket(asio::make_strand(io));
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  return socket;
}

std::string NativeUdpListener::bind_failure(const asio::ip::udp::endpoint& endpoint, const asio::error_code& ec) {
  return "cannot listen for native UDP on " + endpoint_text(endpoint) + ": " + ec.message();
}

std::shared_ptr<NativeUdpListener> NativeUdpListener::open(asio::ip::udp::socket socket,
                                                           std::vector<cloak::NativeUdpKey> keys,
                                                           std::shared_ptr<AssociationRegistry> registry,
                                                           std::function<void(std::string_view)> log) {
  return std::make_shared<NativeUdpListener>(std::move(socket), std::move(keys), std::move(registry), std::move(log));
}

void NativeUdpListener::start() {
  asio::co_spawn(socket_.get_executor(), receive_loop(shared_from_this()), asio::detached);
}

void NativeUdpListener::stop() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    if (self->copies_) self->copies_->close();
    std::unique_lock lock(self->closing_);
    self->socket_.close(ignored);
  });
}

void NativeUdpListener::set_copy_gap(std::chrono::microseconds gap) {
  copies_ = std::make_unique<cloak::NativeUdpCopies>(
      socket_.get_executor(), gap, [this](base::ByteSpan packet, const asio::ip::udp::endpoint& to) {
        asio::error_code ignored;
        if (socket_.is_open()) socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ignored);
      });
}

void NativeUdpListener::send(base::ByteSpan packet, const asio::ip::udp::endpoint& to, bool copy) {
  {
    std::shared_lock lock(closing_);
    if (!socket_.is_open()) return;
    asio::error_code ignored;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ignored);
  }
  if (!copy || !copies_) return;
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), packet = base::Bytes(packet.begin(), packet.end()), to] {
               if (self->socket_.is_open()) self->copies_->schedule(base::ByteSpan(packet.data(), packet.size()), to);
             });
}

asio::awaitable<void> NativeUdpListener::receive_loop(std::shared_ptr<NativeUdpListener> self) {
  // Larger than the biggest UDP payload (65507 bytes over IPv4), so no datagram is cut short. Both
  // buffers are reused for every packet.
  base::Bytes packet(65536);
  base::Bytes plaintext;
  for (;;) {
    asio::ip::udp::endpoint source;
    auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(packet), source, use_tuple);
    // The is_open test covers a close that ran after a receive had completed but before the loop
    // resumed.
    if (ec == asio::error::operation_aborted || !self->socket_.is_open()) co_return;
    if (ec) continue;  // ICMP errors of earlier replies surface here
    self->handle(base::ByteSpan(packet.data(), n), source, plaintext);
  }
}

void NativeUdpListener::handle(base::ByteSpan packet, const asio::ip::udp::endpoint& source, base::Bytes& plaintext) {
  for (std::size_t user = 0; user < keys_.size(); ++user) {
    if (!registry_->has_live(user)) continue;
    auto frame = cloak::open_native_udp_into(keys_[user], packet, plaintext);
    if (!frame) continue;
    // Opened under this user's key, so the id must be one of theirs.
    auto association = registry_->find(frame->assoc_id, user);
    if (!association)
      return drop(source, "association " + std::to_string(frame->assoc_id) + " is not live for its key");
    // One of our own replies sent back opens under the same key: it would
    // reach the target as the client's and move the reply path.
    const cloak::NativeUdpNonce nonce = cloak::native_udp_nonce(packet);
    if (nonce.prefix == cloak::native_udp_process_prefix()) return drop(source, "one of this server's own packets");
    // A copy sent again, from anywhere, neither reaches the target again
    // nor moves the association's reply path.
    if (!registry_->admit_native(frame->assoc_id, nonce))
      return drop(source, "a replay, or older than the replay window");
    if (cloak::is_udp_probe(frame->target, frame->port)) return answer_probe(user, *frame, *association, source);
    association->deliver_native(std::move(frame->target), frame->port, frame->payload, source);
    return;
  }
  drop(source, "no live user's key opens it");
}

void NativeUdpListener::drop(const asio::ip::udp::endpoint& source, std::string_view why) {
  const std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto now = std::chrono::steady_clock::now();
  // Zero means nothing was logged yet, so the first drop is reported at once. Drops at 0.0, 0.4
  // and 1.2 s give two lines, with totals 1 and 3.
  if (dropped_logged_ != 0 && now - last_log_ < kLogInterval) return;
  last_log_ = now;
  dropped_logged_ = total;
  log_("vorn-server: native UDP: dropped a packet from " + endpoint_text(source) + " (" + std::string(why) + "); " +
       std::to_string(total) + " dropped so far");
}

}  // namespace vorn::server
