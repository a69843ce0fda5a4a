// What every connection of vorn-server shares, created once at start-up: the
// configuration, the handshake material, the blocking-work pool, the UDP
// association registry, the native UDP listener, the per-user limits, the
// replay cache and the throttled log of per-event lines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/throttled_log.hpp"
#include "server/reality_accept.hpp"
#include "server/replay_cache.hpp"
#include "server/resource_limits.hpp"
#include "server/server_config.hpp"
#include "server/standard_accept.hpp"

namespace vorn::server {

class AssociationRegistry;
class NativeUdpListener;

struct ServerContext {
  ServerConfig config;
  std::shared_ptr<const StandardTlsContext> tls;  // standard mode
  std::optional<RealitySettings> reality;         // reality mode
  const base::Clock* clock = nullptr;
  // Where the per-connection lines go (standard error in the program).
  std::function<void(std::string_view)> log;
  // Name resolution runs here: the system resolver blocks.
  std::shared_ptr<asio::thread_pool> blocking;
  std::shared_ptr<AssociationRegistry> associations;
  std::shared_ptr<NativeUdpListener> native_udp;
  std::shared_ptr<ResourceLimits> limits;
  // The hellos answered so far, to hand their replays to the origin.
  std::shared_ptr<ReplayCache> replay;
  // Lines a flood repeats per event (accept failures, failed handshakes,
  // stream errors) go through here: one per key per quiet period.
  std::shared_ptr<base::ThrottledLog> throttled;
  void log_throttled(std::string_view key, std::string_view text) const { throttled->line(key, text); }
};

}  // namespace vorn::server
