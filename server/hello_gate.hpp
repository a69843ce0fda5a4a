// The first record of a connection decides who answers it: the tunnel
// client's own hello, never seen before, is answered here; any other bytes,
// and a hello that was seen before, go unanswered to the masquerade origin
// together with everything read so far. Each look is made as soon as its
// bytes are in: the first byte, then the record header, then the message.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/tls_record_reader.hpp"
#include "server/client_hello_reader.hpp"
#include "server/handshake_error.hpp"
#include "server/replay_cache.hpp"

namespace vorn::server {

// A connection left unanswered, with every byte read from it so far: what
// the masquerade origin is given.
struct Passthrough {
  asio::ip::tcp::socket socket;
  base::Bytes already_read;
};

// Reads the first record through `reader`. The tunnel client's hello comes
// back parsed, its whole record (header and body) in `storage`, and its
// random and key share are remembered in `replay` (when given). Otherwise
// the socket moves to `passthrough` and the result is an error saying so.
asio::awaitable<base::Result<ClientHelloInfo, HandshakeError>> read_tunnel_hello(
    asio::ip::tcp::socket& socket, cloak::TlsRecordReader& reader, base::Bytes& storage, HelloShape shape,
    ReplayCache* replay, std::optional<Passthrough>& passthrough);

// The text of the error a passed-on connection ends the handshake with.
inline constexpr std::string_view kPassedOn = "not a tunnel client: handed to the masquerade origin";

}  // namespace vorn::server
