// The client end of the native UDP side channel: one UDP socket per flow,
// connected to the upstream server, that carries the association's datagrams
// as sealed packets and takes back only authentic, fresh replies for it.
//
// Replay protection needs no wire change: every sender numbers its packets
// with one counter under a random prefix of its own, so the channel keeps a
// sliding window of counters per sender prefix and takes each nonce once.
// Both directions share one key, so a packet of our own sent back to us
// would open and carry our association id; it is told apart by carrying our
// own prefix and dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "base/destination.hpp"
#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "cloak/native_udp.hpp"
#include "cloak/native_udp_copies.hpp"
#include "cloak/replay_window.hpp"

namespace vorn::client {

// Where a flow's native packets go: the upstream's first pinned IPv4 address,
// else the IPv4 literal of its server text, with the server's port.
base::Result<asio::ip::udp::endpoint, std::string> native_udp_endpoint(const ClientConfig& config,
                                                                       std::string_view upstream_id);

// One send and one receive may be outstanding at a time; like any socket,
// the calls (and close) come from one strand.
class NativeUdpChannel {
 public:
  // A UDP socket bound to 0.0.0.0:0, connected to `server`, sealing under
  // the key of `uuid_text`.
  static base::Result<std::unique_ptr<NativeUdpChannel>, std::string> open(asio::any_io_executor executor,
                                                                           const asio::ip::udp::endpoint& server,
                                                                           std::string_view uuid_text);

  NativeUdpChannel(const NativeUdpChannel&) = delete;
  NativeUdpChannel& operator=(const NativeUdpChannel&) = delete;

  asio::ip::udp::endpoint local_endpoint() const;
  const asio::ip::udp::endpoint& server() const { return server_; }

  // Seals one datagram frame under `assoc_id` and sends it; the error text
  // when sealing or sending failed.
  asio::awaitable<std::optional<std::string>> send(std::uint32_t assoc_id, const base::Destination& target,
                                                   std::uint16_t port, base::ByteSpan payload);

  // The same without waiting, for a caller on the channel's strand while no
  // send() is outstanding: true once sent, false when the socket's buffer is
  // full and nothing went (send() it instead).
  base::Result<bool, std::string> send_now(std::uint32_t assoc_id, const base::Destination& target, std::uint16_t port,
                                           base::ByteSpan payload);

  // `payload` points into the channel's buffer until the next receive.
  struct Reply {
    base::Destination source;
    std::uint16_t port = 0;
    base::ByteSpan payload;
  };
  // The next authentic, fresh reply for `assoc_id`. Everything else (another
  // sender address, a packet that does not open, another association, our
  // own packet sent back, a nonce already seen or older than the window) is
  // dropped and counted. Ends with the socket's error, e.g. operation_aborted
  // after close().
  asio::awaitable<base::Result<Reply, std::error_code>> receive(std::uint32_t assoc_id);

  // Loss masking: from now on each packet sent goes twice, the copy `gap`
  // after the first (the same bytes, so the far end's replay window drops
  // whichever copy comes second).
  void send_copies(std::chrono::microseconds gap);

  void close();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  NativeUdpChannel(asio::ip::udp::socket socket, asio::ip::udp::endpoint server, cloak::NativeUdpKey key);
  void drop() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void make_non_blocking();

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  cloak::NativeUdpKey key_;
  base::Bytes sealed_;     // the last packet sent; reused
  base::Bytes received_;   // one whole datagram
  base::Bytes plaintext_;  // the last reply's frame; Reply::payload points here
  cloak::NativeUdpReplayFilter replay_;
  std::unique_ptr<cloak::NativeUdpCopies> copies_;  // set by send_copies
  std::atomic<std::uint64_t> dropped_{0};
  bool non_blocking_ = false;
};

}  // namespace vorn::client
