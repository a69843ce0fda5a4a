// MuxConnection: the handle to one multiplexed tunnel connection. start_mux
// spawns the dispatcher, the only task that touches the TLS stream; the
// handle opens streams and moves stream-0 control messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/mux_error.hpp"
#include "cloak/mux_shared.hpp"
#include "cloak/mux_stream.hpp"
#include "cloak/transport.hpp"
#include "cloak/veil_tls_stream.hpp"

namespace vorn::cloak {

struct MuxOptions {
  MuxRole role = MuxRole::Client;
  std::size_t stream_limit = 64;
  std::chrono::milliseconds keepalive_interval{15000};
  // The client's first stream id; other values only serve tests of id exhaustion.
  std::uint32_t first_stream_id = 1;
  // Server role: per-stream credit is offered, and used once the client's Caps take it.
  bool offer_stream_windows = false;
  // Server role: native UDP probes are answered once the client's Caps ask for them.
  bool offer_udp_probe = false;
};

// Keeps the dispatcher running while any connection or stream handle
// exists; the last one gone asks it to stop.
class MuxOwner {
 public:
  explicit MuxOwner(std::shared_ptr<MuxShared> shared) : shared_(std::move(shared)) {}
  MuxOwner(const MuxOwner&) = delete;
  MuxOwner& operator=(const MuxOwner&) = delete;
  ~MuxOwner();
  MuxShared& shared() const { return *shared_; }
  const std::shared_ptr<MuxShared>& shared_state() const { return shared_; }

 private:
  std::shared_ptr<MuxShared> shared_;
};

class MuxConnection {
 public:
  explicit MuxConnection(std::shared_ptr<MuxOwner> owner) : owner_(std::move(owner)) {}

  asio::awaitable<base::Result<MuxStream, MuxError>> open_stream(base::Bytes request);
  asio::awaitable<base::Status<MuxError>> send_control(base::Bytes frame);
  // The next stream-0 payload; nullopt once the dispatcher has ended.
  asio::awaitable<std::optional<base::Bytes>> recv_control();
  // The next stream the peer opened; nullopt once the dispatcher has ended.
  asio::awaitable<std::optional<MuxStream>> accept_stream();

  // Client role: both ends offered per-stream credit; called before any stream opens.
  void use_stream_windows();
  bool stream_windows() const;
  // Server role: both ends agreed to native UDP probes (known before the
  // client's first stream is read).
  bool udp_probe() const;

  bool is_alive() const;
  // True once the last stream id is taken: every later open is refused
  // while the connection still carries the streams it has.
  bool stream_ids_exhausted() const;
  std::size_t open_streams() const;
  // Received bytes the stream readers have not taken yet.
  std::uint64_t buffered_bytes() const;
  // Why the dispatcher ended, once it has.
  std::optional<MuxError> end_error() const;

 private:
  std::shared_ptr<MuxOwner> owner_;
};

// Takes the stream, starts the dispatcher on a strand of the stream's
// executor and returns the handle.
MuxConnection start_mux(VeilTlsStream stream, MuxOptions options);
// The pool's form: a client-role connection over an authenticated transport.
MuxConnection start_mux(TunnelTransport transport, std::size_t stream_limit);

}  // namespace vorn::cloak
