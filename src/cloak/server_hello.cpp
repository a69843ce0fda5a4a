/*
 * Turns one handshake payload into a ServerHello whose spans point into the caller's buffer. The
 * fixed fields are read in wire order, then the extensions are collected in a loop, and the rules
 * on what must be present are applied after it. The random decides early whether the message is a
 * HelloRetryRequest, which changes how the cookie, the key share and a cipher error are treated.
 */
#include "cloak/server_hello.hpp"

#include <algorithm>

#include "cloak/tls_constants.hpp"

namespace vorn::cloak {
namespace {

// RFC 8446 section 4.1.3: SHA-256("HelloRetryRequest").
constexpr std::uint8_t kHelloRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

VeilTlsError perr(std::string_view m) { return VeilTlsError::parse(m); }

bool lists_tls13(base::ByteSpan data) {
  // ServerHello and HelloRetryRequest carry the one selected version.
  return data.size() >= 2 && (data[0] << 8 | data[1]) == kTlsVersion13;
}

}  // namespace

base::Result<ServerHello, VeilTlsError> parse_server_hello(base::ByteSpan record) {
  base::ByteReader r(record);
  std::uint8_t type = 0;
  std::uint32_t len = 0;
  if (record.size() < kHandshakeHeaderSize) return base::fail(perr("handshake too short"));
  r.get_u8(type);
  if (type != kHandshakeServerHello) return base::fail(perr("expected ServerHello (2), got " + std::to_string(type)));
  r.get_u24be(len);
  base::ByteSpan body;
  if (!r.get_bytes(len, body)) return base::fail(perr("ServerHello truncated"));
  // The two version bytes and the 32-byte random take 34 bytes; the comparison and the subspan
  // below rely on them being there.
  if (body.size() < 34) return base::fail(perr("ServerHello body too short"));

  ServerHello out;
  // Cut to the declared length, so bytes after the message in the same record stay out of the
  // transcript.
  out.message = record.first(kHandshakeHeaderSize + len);
  out.hello_retry = std::equal(body.begin() + 2, body.begin() + 34, std::begin(kHelloRetryRandom));
  const bool hrr = out.hello_retry;

  base::ByteReader b(body.subspan(34));
  std::uint8_t sid_len = 0;
  if (!b.get_u8(sid_len)) return base::fail(perr("no session_id"));
  if (!b.get_bytes(sid_len, out.session_id)) return base::fail(perr("session_id overflow"));
  // 39: the handshake header, then version and random, then the session id's length byte. The
  // handshake uses it to overwrite the id inside its transcript copy.
  out.session_id_offset = 4 + 34 + 1;
  std::uint16_t suite = 0;
  if (!b.get_u16be(suite)) return base::fail(perr("no cipher suite"));
  auto known = cipher_suite_from_wire(suite);
  if (!known) {
    if (hrr) return base::fail(perr("HelloRetryRequest cipher 0x" + hex4_upper(suite) + " not supported"));
    return base::fail(VeilTlsError::unsupported_cipher_suite(suite));
  }
  out.suite = *known;
  std::uint8_t compression = 0;
  base::ByteReader exts;
  if (!b.get_u8(compression)) return base::fail(perr("no extensions length"));
  std::uint16_t ext_total = 0;
  if (!b.get_u16be(ext_total)) return base::fail(perr("no extensions length"));
  base::ByteSpan ext_bytes;
  if (!b.get_bytes(ext_total, ext_bytes)) return base::fail(perr("extensions overflow"));
  exts = base::ByteReader(ext_bytes);

  bool tls13 = false, have_share = false;
  // Kept optional so that a missing key_share and an empty one give different errors.
  std::optional<base::ByteSpan> hrr_share;
  while (!exts.empty()) {
    std::uint16_t ext_type = 0, ext_len = 0;
    base::ByteSpan data;
    if (!exts.get_u16be(ext_type) || !exts.get_u16be(ext_len) || !exts.get_bytes(ext_len, data))
      return base::fail(perr("extension data overflow"));
    if (ext_type == kExtSupportedVersions) {
      tls13 = tls13 || lists_tls13(data);
    } else if (ext_type == kExtCookie && hrr) {
      // The whole extension body is kept, with the cookie's own length prefix still in it.
      out.cookie = data;
    } else if (ext_type == kExtKeyShare) {
      if (hrr) {
        // A retry's share holds no key and has another layout, so it is only stored here and
        // judged after the loop.
        hrr_share = data;
        continue;
      }
      if (data.size() < 4) return base::fail(perr("key_share too short"));
      const std::uint16_t group = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
      if (group != kGroupX25519) return base::fail(VeilTlsError::unsupported_named_group(group));
      const std::uint16_t key_len = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
      // The entry is a group, a length and the key, 2 + 2 + 32 = 36 bytes; the copy below reads up
      // to byte 36, so both the declared and the real size are checked.
      if (key_len != 32 || data.size() < 36) return base::fail(perr("X25519 key not 32 bytes"));
      std::copy(data.begin() + 4, data.begin() + 36, out.x25519_public.begin());
      have_share = true;
    }
  }
  // Extensions may come in any order, so presence is tested only now. The accepted share is 00 1d
  // 00 00, X25519 with length zero; the two-byte form of RFC 8446, with the group alone, is
  // refused.
  if (hrr) {
    if (!tls13) return base::fail(perr("HelloRetryRequest missing TLS 1.3 supported_versions"));
    if (!hrr_share) return base::fail(perr("HelloRetryRequest missing key_share"));
    // The tunnel server's form: selected group plus an empty key exchange.
    if (hrr_share->size() != 4) return base::fail(perr("HelloRetryRequest key_share must be 4 bytes"));
    const std::uint16_t group = static_cast<std::uint16_t>((*hrr_share)[0] << 8 | (*hrr_share)[1]);
    if (group != kGroupX25519) return base::fail(VeilTlsError::unsupported_named_group(group));
    if ((*hrr_share)[2] != 0 || (*hrr_share)[3] != 0)
      return base::fail(perr("HelloRetryRequest key_share must have zero-length exchange"));
    return out;
  }
  if (!tls13) return base::fail(perr("no supported_versions extension confirming TLS 1.3"));
  if (!have_share) return base::fail(perr("no key_share"));
  return out;
}

}  // namespace vorn::cloak
