// relay_tunnel: moves bytes between an application connection and a tunnel
// stream until both directions have ended, with half-close each way. A reset
// stream ends the relay quietly; socket and stream-write errors end it at
// once with their text.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client/direct/direct_connect.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_stream.hpp"

namespace vorn::client {

// The stream message a caller already took off the stream before relaying
// (the HTTP CONNECT confirmation): data, or no data when the stream had ended.
struct TunnelFirstMessage {
  std::optional<cloak::MuxChunk> data;
};

// Each read fills at most one frame that travels in a single TLS record.
inline constexpr std::size_t kTunnelRelayBuffer = cloak::kSingleRecordPayload;

// Must run on the connection's strand.
asio::awaitable<DirectStatus> relay_tunnel(asio::ip::tcp::socket& app, cloak::MuxStream& stream,
                                           std::optional<TunnelFirstMessage> first);

}  // namespace vorn::client
