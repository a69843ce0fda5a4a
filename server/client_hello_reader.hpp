// Parsing of a ClientHello as the reality server needs it: random, session
// id, offered TLS 1.3 suites, the X25519 key share, the server name and
// TLS 1.3 support; and whether it is the tunnel client's own hello. Pure;
// views point into the record payload. Extensions it does not use are
// skipped after their lengths are checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/cipher_suite.hpp"

namespace vorn::server {

struct ClientHelloInfo {
  base::ByteSpan message;  // the whole handshake message, header included
  std::array<std::uint8_t, 32> random{};
  base::ByteSpan session_id;
  std::vector<cloak::CipherSuite> suites;  // the TLS 1.3 ones, in the client's order
  std::optional<std::array<std::uint8_t, 32>> x25519_share;
  bool offers_tls13 = false;
  base::ByteSpan server_name;  // the first host_name; empty when none is readable
};

// `record` is the payload of one handshake record holding the whole message.
base::Result<ClientHelloInfo, std::string> read_client_hello(base::ByteSpan record);

// True when the message is exactly the tunnel client's first hello in
// reality mode (its fixed shape, an all-zero session id): rebuilt from the
// parts that vary and compared byte for byte.
bool is_tunnel_client_hello(const ClientHelloInfo& hello);

}  // namespace vorn::server
