// relay_tunnel: moves bytes between an application connection and a tunnel
// stream until both directions have ended, with half-close each way. The
// application gets a FIN only when the stream ended with the peer's FIN; a
// reset stream or a lost tunnel connection ends the relay quietly and resets
// the application's connection. Socket and stream-write errors end the relay
// at once with their text (a failed stream write resets the application too;
// an application's reset or failed write resets the stream, however the
// application half-closed before).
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

// relay_tunnel, on the thread of the stream's connection when the stream is
// the connection's only one: the application's socket is handed over to that
// worker's reactor first, so records pass between the dispatcher and the
// relay without waking another thread (a download, a game session). With
// other streams beside it the relay stays on its own worker, so that a busy
// connection is served by more than one thread; so it does where the socket
// cannot change hands (a platform that refuses). After a hand-over `app` is
// left closed and the relay's own socket closes when it ends.
asio::awaitable<DirectStatus> relay_tunnel_beside_connection(asio::ip::tcp::socket& app, cloak::MuxStream& stream,
                                                             std::optional<TunnelFirstMessage> first,
                                                             AppInput app_input = AppInput::Open);

}  // namespace vorn::client
