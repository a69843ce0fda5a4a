// The tunnel side of one UDP association: a UDP_ASSOCIATE stream, on a
// connection of its own when one can be had, whose first message names the
// association; then every datagram travels each way as one frame with that
// id, its target and its port. Where the datagrams come from and go to (a
// SOCKS5 relay socket, TUN's UDP flows) is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/upstream/tunnel_open.hpp"
#include "cloak/mux_stream.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

// How one association is opened: on which connections, and how long its
// ready answer may take.
struct UdpAssociationPolicy {
  enum class Streams {
    Dedicated,           // a connection of its own, nothing else
    Pooled,              // the shared pools
    DedicatedThenPooled  // a connection of its own, else (with a line) the pools
  };
  Streams streams = Streams::Pooled;
  std::chrono::steady_clock::duration ready_deadline = std::chrono::seconds(10);
};

// Why an association could not be had: no stream, or a first message that
// was not the ready answer. `failure` holds the stream's error, the decode
// error or the unexpected frame described; the caller words its line.
struct UdpAssociationOpenFailure {
  enum class Stage { Stream, TimedOut, Closed, Undecodable, Unexpected };
  Stage stage = Stage::Stream;
  base::Failure failure;
};

class TunnelUdpAssociation {
 public:
  // The caller's words for its association in errors and on stderr.
  struct Labels {
    std::string_view dedicated;   // opening on a dedicated connection
    std::string_view pooled;      // opening on the shared pools
    std::string_view log_prefix;  // the line that announces a fallback
  };

  // One read of the stream: no chunk once it has ended (a FIN, a reset or
  // the connection gone); a datagram when the frame decoded, its payload
  // pointing into the chunk.
  struct Incoming {
    std::optional<cloak::MuxChunk> chunk;
    std::optional<cloak::DatagramView> datagram;
    bool ended() const { return !chunk; }
  };

  // Opens a UDP_ASSOCIATE stream to `upstream_id` (or its fallback) as the
  // policy says, then waits for its ready answer within the deadline.
  // `tunnels` null: the no-pool failure.
  static asio::awaitable<base::Result<TunnelUdpAssociation, UdpAssociationOpenFailure>> open(
      TunnelOpener* tunnels, std::string upstream_id, const UdpAssociationPolicy& policy, const Labels& labels);

  std::uint32_t id() const { return id_; }
  const std::string& upstream_id() const { return tunnel_.upstream_id; }
  // The capabilities agreed on the association's connection.
  const cloak::Caps& caps() const { return tunnel_.caps; }

  // One datagram into the tunnel, counted as sent once the stream took it.
  // A payload too large for a frame is dropped. Gives the text that ends
  // the association, or nullopt.
  asio::awaitable<std::optional<base::Failure>> send(const base::Destination& target, std::uint16_t port,
                                                     base::ByteSpan payload);
  // The next frame from the tunnel.
  asio::awaitable<Incoming> receive();
  // No more datagrams from this side: the stream's FIN.
  asio::awaitable<void> finish();

 private:
  TunnelUdpAssociation(TunnelStream tunnel, std::uint32_t id) : tunnel_(std::move(tunnel)), id_(id) {}

  TunnelStream tunnel_;
  std::uint32_t id_ = 0;
};

}  // namespace vorn::client
