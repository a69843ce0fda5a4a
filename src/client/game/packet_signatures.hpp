// Recognisers for the first datagram of a UDP flow: STUN, DTLS, Discord IP
// discovery, RakNet offline messages and Valve connectionless queries. They
// look at a few header bytes only; none of them validates a whole message.
#pragma once

#include "base/bytes.hpp"

namespace vorn::client::game {

bool is_stun(base::ByteSpan payload);
bool is_dtls(base::ByteSpan payload);
bool is_discord_ip_discovery(base::ByteSpan payload);
bool is_raknet_offline(base::ByteSpan payload);
bool is_valve_connectionless_query(base::ByteSpan payload);

// A RakNet offline message or a Valve connectionless query: a game handshake
// that may go out directly.
inline bool is_game_payload_signature(base::ByteSpan payload) {
  return is_raknet_offline(payload) || is_valve_connectionless_query(payload);
}

}  // namespace vorn::client::game
