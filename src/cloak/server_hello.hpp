// Parsing of the server's first handshake record: a ServerHello, or the
// tunnel server's HelloRetryRequest form (4-byte key_share). Pure: the
// record payload in, the fields the handshake needs (or its error) out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/cipher_suite.hpp"
#include "cloak/veil_tls_error.hpp"

namespace vorn::cloak {

struct ServerHello {
  bool hello_retry = false;
  base::ByteSpan message;             // the whole handshake message, header included
  base::ByteSpan session_id;          // as the server sent it
  std::size_t session_id_offset = 0;  // of the session id bytes within `message`
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  std::array<std::uint8_t, 32> x25519_public{};  // ServerHello only
  std::optional<base::ByteSpan> cookie;          // HelloRetryRequest only
};

// `record` is the payload of one handshake record; views point into it.
base::Result<ServerHello, VeilTlsError> parse_server_hello(base::ByteSpan record);

}  // namespace vorn::cloak
