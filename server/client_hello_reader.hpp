// Parsing of a ClientHello as the reality server needs it: random, session
// id, offered TLS 1.3 suites, the X25519 key share and TLS 1.3 support.
// Pure; views point into the record payload. Extensions it does not use are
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
};

// `record` is the payload of one handshake record holding the whole message.
base::Result<ClientHelloInfo, std::string> read_client_hello(base::ByteSpan record);

}  // namespace vorn::server
