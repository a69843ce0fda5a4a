// UpstreamPool: the shared tunnel connections of one upstream. Streams are
// packed onto few connections in least-recently-used order; a connection is
// dialed only when every live one is full and the pool has room, and opens
// that arrive meanwhile wait for that dial instead of dialing their own. A
// full pool makes an open wait for a stream to end, for a bounded time.
// Every dial feeds the upstream's health record. Fallback between upstreams
// is not here.
//
// UDP associations live on connections of their own (the UDP lane), apart
// from the TCP flows' connections and with a budget of their own
// (`pool_max_udp_associations`, packed 64 to a connection): an association
// holds its stream for minutes, so sharing one budget let a few dozen live
// UDP flows take every stream and hang each new TCP flow. Several UDP flows
// on one association stream were ruled out: the far end answers from one
// socket per association, so two flows to the same target (two DNS lookups
// from two ports) could not be told apart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "client/upstream/pool_lane.hpp"
#include "client/upstream/pooled_connection.hpp"
#include "client/upstream/tunnel_opener.hpp"
#include "client/upstream/upstream_dialer.hpp"
#include "client/upstream/upstream_health.hpp"
#include "client/upstream/upstream_quality.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

struct PoolTimings {
  // The longest a waiting open sleeps between looks at the pool; it is
  // woken at once when a stream ends or a dial finishes.
  std::chrono::milliseconds capacity_wait{250};
  std::chrono::milliseconds stream_retry{15};  // times the attempt number
  std::chrono::milliseconds dial_retry{750};   // times the dial-attempt number
  // How long an open waits for room in a full pool before it fails: no
  // longer than a dial may take.
  std::chrono::milliseconds capacity_limit{8000};
};

struct PoolShared;

class UpstreamPool {
 public:
  static constexpr int kOpenAttempts = 4;
  static constexpr int kDialAttempts = 2;
  // UDP associations per UDP-lane connection: the max_streams the client
  // offers in its Caps, so never more than a peer agreed to.
  static constexpr std::size_t kUdpAssociationsPerConn = 64;

  using DialFunction = std::function<asio::awaitable<DialResult>()>;

  // `udp_dial` dials the UDP lane's connections (their multiplexers admit
  // kUdpAssociationsPerConn streams); unset, `dial` does.
  UpstreamPool(UpstreamConfig upstream, std::shared_ptr<const ClientConfig> config, DialFunction dial,
               base::Clock& clock = base::system_clock(), PoolTimings timings = {}, DialFunction udp_dial = {});
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;
  ~UpstreamPool();

  const std::string& id() const { return upstream_.id; }
  const UpstreamConfig& upstream() const { return upstream_; }
  const ClientConfig& config() const { return *config_; }
  UpstreamHealth& health() { return health_; }
  // Round trip, jitter and loss from the heartbeats of this pool's connections.
  UpstreamQuality& quality() { return *quality_; }
  const std::shared_ptr<UpstreamQuality>& shared_quality() const { return quality_; }
  // The same from native UDP probes (udp_prober), apart from the tunnel's.
  UpstreamQuality& udp_quality() { return *udp_quality_; }

  // A stream on a shared connection; errors begin with the label. A
  // UdpAssociate request goes to the UDP lane.
  asio::awaitable<TunnelOpenResult> open_pooled_stream(std::string label, cloak::VflowRequest request);
  // A stream on a connection of its own, which ends with the stream.
  asio::awaitable<TunnelOpenResult> open_dedicated_stream(std::string label, cloak::VflowRequest request);
  // One new connection; records nothing in the health record.
  asio::awaitable<DialResult> dial() const;

  // Appends a connection made by the warm-up, with no stream on it.
  void add_connection(std::shared_ptr<PooledConnection> connection);
  // Live connections in both lanes (the status report's warm connections).
  std::size_t live_connections() const;
  // Live connections of the UDP lane alone.
  std::size_t live_udp_connections() const;
  // The Caps flags agreed with the server on a live connection of either
  // lane; none while no connection lives.
  std::optional<std::uint32_t> agreed_flags() const;

 private:
  using Lease = std::shared_ptr<StreamLease>;
  enum class LaneId { Streams, Udp };

  asio::awaitable<base::Result<Lease, base::Failure>> acquire(LaneId lane);
  asio::awaitable<base::Result<Lease, base::Failure>> run_dial(LaneId lane, std::shared_ptr<PendingDial> dial);
  std::chrono::seconds idle_limit() const;
  std::string full_text(LaneId lane) const;

  const UpstreamConfig upstream_;
  const std::shared_ptr<const ClientConfig> config_;
  const DialFunction dial_;
  const DialFunction udp_dial_;
  base::Clock& clock_;
  const PoolTimings timings_;
  UpstreamHealth health_;
  const std::shared_ptr<UpstreamQuality> quality_;
  const std::shared_ptr<UpstreamQuality> udp_quality_;
  // The lanes and their lock, shared with the connections' release hooks.
  const std::shared_ptr<PoolShared> shared_;
};

}  // namespace vorn::client
