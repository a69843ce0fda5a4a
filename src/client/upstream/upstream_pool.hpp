// UpstreamPool: the shared tunnel connections of one upstream. Streams are
// packed onto few connections in least-recently-used order; a connection is
// dialed only when every live one is full and the pool has room. Every dial
// feeds the upstream's health record. Fallback between upstreams is not here.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "client/config/client_config.hpp"
#include "client/upstream/pooled_connection.hpp"
#include "client/upstream/tunnel_opener.hpp"
#include "client/upstream/upstream_dialer.hpp"
#include "client/upstream/upstream_health.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::client {

struct PoolTimings {
  std::chrono::milliseconds capacity_wait{20};  // when the pool is full
  std::chrono::milliseconds stream_retry{15};   // times the attempt number
  std::chrono::milliseconds dial_retry{750};    // times the dial-attempt number
};

class UpstreamPool {
 public:
  static constexpr int kOpenAttempts = 4;
  static constexpr int kDialAttempts = 2;

  using DialFunction = std::function<asio::awaitable<DialResult>()>;

  UpstreamPool(UpstreamConfig upstream, std::shared_ptr<const ClientConfig> config, DialFunction dial,
               base::Clock& clock = base::system_clock(), PoolTimings timings = {});
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  const std::string& id() const { return upstream_.id; }
  const UpstreamConfig& upstream() const { return upstream_; }
  const ClientConfig& config() const { return *config_; }
  UpstreamHealth& health() { return health_; }

  // A stream on a shared connection; errors begin with the label.
  asio::awaitable<TunnelOpenResult> open_pooled_stream(std::string label, cloak::VflowRequest request);
  // A stream on a connection of its own, which ends with the stream.
  asio::awaitable<TunnelOpenResult> open_dedicated_stream(std::string label, cloak::VflowRequest request);
  // One new connection; records nothing in the health record.
  asio::awaitable<DialResult> dial() const;

  // Appends a connection made by the warm-up, with no stream on it.
  void add_connection(std::shared_ptr<PooledConnection> connection);
  // Live connections in the list (the status report's warm connections).
  std::size_t live_connections() const;

 private:
  using Lease = std::shared_ptr<StreamLease>;
  enum class Selection { Got, Full, Dial };

  asio::awaitable<base::Result<Lease, base::Failure>> acquire();
  Selection select(Lease& out);
  void prune_locked(base::Clock::time_point now);

  const UpstreamConfig upstream_;
  const std::shared_ptr<const ClientConfig> config_;
  const DialFunction dial_;
  base::Clock& clock_;
  const PoolTimings timings_;
  UpstreamHealth health_;

  // Held only for prune, select and append, never across a dial or an open.
  mutable std::mutex mu_;
  std::list<std::shared_ptr<PooledConnection>> connections_;
};

}  // namespace vorn::client
