// A UDP association: one UDP socket of the server's own that carries the
// client's datagrams to their targets. Datagrams arrive as frames on the
// association's stream or as native UDP packets; a target's reply goes back
// the way the last datagram to that target came (a frame on the stream, or
// a packet sealed to the native sender's address).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "base/bytes.hpp"
#include "cloak/mux_stream.hpp"
#include "cloak/vflow_types.hpp"
#include "server/connection_state.hpp"

namespace vorn::server {

class UdpAssociation : public std::enable_shared_from_this<UdpAssociation> {
 public:
  explicit UdpAssociation(std::shared_ptr<ConnectionState> connection);
  ~UdpAssociation();
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;

  // Opens the socket and registers a fresh id; the error text otherwise.
  std::optional<std::string> open();
  std::uint32_t id() const { return id_; }

  // Sends UdpAssocReady and relays until the stream ends, an AssocClose
  // arrives or the socket fails. Runs on the connection's strand.
  asio::awaitable<void> run(cloak::MuxStream& stream);
  // Ends run(); on the connection's strand.
  void stop();
  // Leaves the registry and closes the socket; native deliveries still
  // queued then find nothing to send with. On the connection's strand.
  void close();

  // A datagram that came as a native UDP packet from `source`; safe from
  // any thread. To an address it is sent from the caller's thread; a name
  // is resolved on the connection's strand.
  void deliver_native(base::Destination target, std::uint16_t port, base::ByteSpan payload,
                      asio::ip::udp::endpoint source);
  // Whether a native UDP probe on this association is answered: its
  // connection agreed to them (and no fault switch says otherwise). Any thread.
  bool answers_probes() const;

 private:
  static asio::awaitable<void> send_native(std::shared_ptr<UdpAssociation> self, base::Destination target,
                                           std::uint16_t port, base::Bytes payload, asio::ip::udp::endpoint source);
  asio::awaitable<void> upload(cloak::MuxStream& stream);
  asio::awaitable<void> download(cloak::MuxStream& stream);
  asio::awaitable<void> wait_stop();
  // Sends one datagram to its target; `native_source` says where replies go.
  asio::awaitable<void> send_to_target(const base::Destination& target, std::uint16_t port, base::ByteSpan payload,
                                       std::optional<asio::ip::udp::endpoint> native_source);
  // The same once the target's addresses are known; from any thread.
  void send_to_addresses(std::vector<asio::ip::address>& addresses, std::uint16_t port, base::ByteSpan payload,
                         const std::optional<asio::ip::udp::endpoint>& native_source);

  // Held because native deliveries may still be queued when the stream ends.
  std::shared_ptr<ConnectionState> connection_;
  asio::ip::udp::socket socket_;
  asio::steady_timer stop_;
  std::uint32_t id_ = 0;
  std::atomic<std::uint32_t> stream_id_ = 0;
  bool dual_stack_ = false;  // an IPv6 socket that also reaches IPv4
  // Held by each send, which may come from the native listener's thread,
  // and by close(): the descriptor is not closed under a send, and the
  // reply paths are written there and read by the download.
  std::mutex sending_;
  // Remote endpoint -> where its replies go (nullopt: the stream).
  std::unordered_map<asio::ip::udp::endpoint, std::optional<asio::ip::udp::endpoint>> reply_paths_;
};

// Serves a UdpAssociate stream whose request has been read.
asio::awaitable<void> serve_udp_associate(cloak::MuxStream& stream, const std::shared_ptr<ConnectionState>& connection);

}  // namespace vorn::server
