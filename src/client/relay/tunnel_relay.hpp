// relay_tunnel: moves bytes between an application connection and a tunnel
// stream until both directions have ended, with half-close each way. The
// application gets a FIN only when the stream ended with the peer's FIN; a
// reset stream or a lost tunnel connection ends the relay quietly and resets
// the application's connection. Socket and stream-write errors end the relay
// at once with their text (a failed stream write resets the application too).
// The application's side is any RelayStream; tcp::socket is built in
// tunnel_relay.cpp, other kinds include tunnel_relay_body.hpp.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client/relay/direct_connect.hpp"
#include "client/relay/relay_stream.hpp"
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

// Ended: the caller has already read the application's end of stream.
enum class AppInput { Open, Ended };

// Must run on the connection's strand.
template <RelayStream AppStream>
asio::awaitable<DirectStatus> relay_tunnel(AppStream& app, cloak::MuxStream& stream,
                                           std::optional<TunnelFirstMessage> first,
                                           AppInput app_input = AppInput::Open);

extern template asio::awaitable<DirectStatus> relay_tunnel(asio::ip::tcp::socket&, cloak::MuxStream&,
                                                           std::optional<TunnelFirstMessage>, AppInput);

}  // namespace vorn::client
