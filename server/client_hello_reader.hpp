// Parsing of a ClientHello as the serving side needs it: random, session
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

// Which of the tunnel client's hellos is expected: in reality mode its
// session id is all zero, in standard mode 32 random bytes.
enum class HelloShape : std::uint8_t { Reality, Standard };

// True when the message is exactly the tunnel client's first hello (its
// fixed shape): rebuilt from the parts that vary and compared byte for byte.
bool is_tunnel_client_hello(const ClientHelloInfo& hello, HelloShape shape = HelloShape::Reality);

// Whether a handshake message of `size` bytes (header included) can be the
// tunnel client's first hello, for some server name: told from a record
// header before its body is waited for.
bool tunnel_hello_size(std::size_t size);

}  // namespace vorn::server
