// The native UDP side channel's server end: a UDP socket on the TCP
// listener's port number. A packet is opened with the key of each user who
// has a live association until one fits; its association id must belong to
// that user, and its nonce must pass the association's replay window.
// Anything else is dropped without an answer, counted, and
// logged at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/native_udp.hpp"
#include "cloak/native_udp_copies.hpp"
#include "server/association_registry.hpp"

namespace vorn::server {

class UdpAssociation;

class NativeUdpListener : public std::enable_shared_from_this<NativeUdpListener> {
 public:
  // A socket on its own strand, made by bind(); `keys` holds one key per
  // user, in the users' order.
  static std::shared_ptr<NativeUdpListener> open(asio::ip::udp::socket socket, std::vector<cloak::NativeUdpKey> keys,
                                                 std::shared_ptr<AssociationRegistry> registry,
                                                 std::function<void(std::string_view)> log);
  // The socket for open(); the error is the system's, and the text to report
  // it with is bind_failure's.
  static asio::ip::udp::socket bind(asio::io_context& io, const asio::ip::udp::endpoint& endpoint,
                                    asio::error_code& ec);
  static std::string bind_failure(const asio::ip::udp::endpoint& endpoint, const asio::error_code& ec);

  void start();
  void stop();

  const cloak::NativeUdpKey& key(std::size_t user) const { return keys_[user]; }
  // Sends a sealed packet from the listener's port at once, from the
  // caller's thread (no hand-off to the listener's strand); safe from any
  // thread, never waits (a full socket buffer drops it). `copy`: a second
  // copy follows after the reply copy gap (loss masking).
  void send(base::ByteSpan packet, const asio::ip::udp::endpoint& to, bool copy = false);
  // The gap between a reply and its copy; before start().
  void set_copy_gap(std::chrono::microseconds gap);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  NativeUdpListener(asio::ip::udp::socket socket, std::vector<cloak::NativeUdpKey> keys,
                    std::shared_ptr<AssociationRegistry> registry, std::function<void(std::string_view)> log);

 private:
  static asio::awaitable<void> receive_loop(std::shared_ptr<NativeUdpListener> self);
  void handle(base::ByteSpan packet, const asio::ip::udp::endpoint& source, base::Bytes& plaintext);
  void drop(const asio::ip::udp::endpoint& source, std::string_view why);
  // A probe that passed every check above: sealed back to its sender, or
  // dropped when its connection did not agree to probes (udp_probe_echo.cpp).
  void answer_probe(std::size_t user, const cloak::DatagramView& probe, const UdpAssociation& association,
                    const asio::ip::udp::endpoint& source);

  asio::ip::udp::socket socket_;  // on its own strand, but for send()
  // send() holds it shared: a synchronous send on the non-blocking socket
  // is one system call on its descriptor, which close() must not pull
  // from under it (nor hand to a socket opened meanwhile).
  std::shared_mutex closing_;
  std::vector<cloak::NativeUdpKey> keys_;
  std::shared_ptr<AssociationRegistry> registry_;
  std::function<void(std::string_view)> log_;
  std::unique_ptr<cloak::NativeUdpCopies> copies_;  // on the socket's strand
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t dropped_logged_ = 0;
  std::chrono::steady_clock::time_point last_log_{};
  base::Bytes probe_echo_;  // the last probe answer sealed; reused
};

}  // namespace vorn::server
