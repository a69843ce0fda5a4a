// dial: one new authenticated, multiplexed connection to an upstream, from
// its pinned addresses (or a lookup), a fresh-DNS round when those all fail,
// the capability exchange and the connection's heartbeat. No retries here:
// those belong to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "client/upstream/connection_round.hpp"
#include "client/upstream/heartbeat.hpp"
#include "client/upstream/pooled_connection.hpp"
#include "cloak/transport.hpp"
#include "dns/dns_lookup.hpp"

namespace vorn::client {

using DialResult = base::Result<std::shared_ptr<PooledConnection>, base::Failure>;

struct DialTimings {
  std::chrono::milliseconds deadline{8000};
  RoundTimings round;
  HeartbeatTimings heartbeat;
};

// The transport step for one address with the dial's parameters:
// connect_transport unless a test brings its own peer.
using ParamsConnector =
    std::function<asio::awaitable<base::Result<cloak::TunnelTransport, std::string>>(cloak::TransportParams)>;

ParamsConnector network_connector(const base::Clock& clock = base::system_clock());

// The maximum age of a new connection for `session_rotation_secs` = R with
// the random fraction u in [0, 1): R - R/4 + floor(R/2 * u) seconds, at
// least 30; none when R is 0.
std::optional<std::chrono::seconds> draw_retire_after(std::uint64_t rotation_secs, double u);

class UpstreamDialer {
 public:
  UpstreamDialer(UpstreamConfig upstream, std::shared_ptr<const ClientConfig> config,
                 std::shared_ptr<dns::DnsLookup> lookup, asio::any_io_executor executor,
                 ParamsConnector connect = network_connector(), DialTimings timings = {},
                 base::Clock& clock = base::system_clock());

  // Runs on a strand of its own; safe to call from any task.
  asio::awaitable<DialResult> dial() const;
  // Where each new connection lives: a strand on the worker it returns.
  // Unset, a connection lives on the caller's worker.
  void place_connections(std::function<asio::any_io_executor()> place) { place_ = std::move(place); }
  // The streams each new connection's multiplexer admits; unset (0), the
  // configured pool_max_streams_per_conn.
  void limit_streams(std::size_t limit) { stream_limit_ = limit; }
  // Each new connection's heartbeat records its pings in `quality`; a
  // non-zero `interval` pings every connection that often.
  void measure_into(std::shared_ptr<UpstreamQuality> quality, std::chrono::milliseconds interval) {
    quality_ = std::move(quality);
    timings_.heartbeat.measure_interval = interval;
  }

  const UpstreamConfig& upstream() const { return upstream_; }
  const DialTimings& timings() const { return timings_; }

 private:
  asio::awaitable<DialResult> dial_on_strand() const;
  base::Result<cloak::TransportParams, std::string> dial_params() const;

  UpstreamConfig upstream_;
  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<dns::DnsLookup> lookup_;
  asio::any_io_executor executor_;
  std::function<asio::any_io_executor()> place_;
  ParamsConnector connect_;
  std::size_t stream_limit_ = 0;
  std::shared_ptr<UpstreamQuality> quality_;
  DialTimings timings_;
  base::Clock& clock_;
};

}  // namespace vorn::client
