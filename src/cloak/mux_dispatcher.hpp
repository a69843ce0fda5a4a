// The dispatcher: the one task per connection that reads and writes the TLS
// stream, delivering received frames to streams and sending queued frames.
// Internal to the multiplexer; start_mux spawns it.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "cloak/mux_shared.hpp"
#include "cloak/veil_tls_stream.hpp"

namespace vorn::cloak {

asio::awaitable<void> run_mux_dispatcher(std::shared_ptr<MuxShared> shared, VeilTlsStream stream,
                                         std::chrono::milliseconds keepalive_interval);

}  // namespace vorn::cloak
