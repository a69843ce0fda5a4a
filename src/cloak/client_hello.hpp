// The fixed, browser-like ClientHello of the camouflaged handshake: the
// handshake message (with its 4-byte header) and the plaintext record
// around it. Only the random, session id, key share, name and cookie vary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace vorn::cloak {

struct ClientHelloParams {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};
  std::array<std::uint8_t, 32> x25519_public{};
  std::string_view server_name;          // empty: no server_name extension
  std::optional<base::ByteSpan> cookie;  // the HelloRetryRequest's cookie data
};

base::Bytes build_client_hello(const ClientHelloParams& p);
// One handshake record (0x16, 0x03 0x01) carrying `message`.
base::Bytes client_hello_record(base::ByteSpan message);

}  // namespace vorn::cloak
