// What every connection of vorn-server shares, created once at start-up: the
// configuration, the handshake material, the blocking-work pool, the UDP
// association registry and the native UDP listener.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "server/reality_accept.hpp"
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
};

}  // namespace vorn::server
