#include "server/client_hello_reader.hpp"

#include <algorithm>

#include "cloak/client_hello.hpp"
#include "cloak/tls_constants.hpp"
#include "cloak/record_protector.hpp"

namespace vorn::server {
namespace {

base::Unexpected<std::string> bad(std::string_view what) { return base::fail("ClientHello: " + std::string(what)); }

}  // namespace

base::Result<ClientHelloInfo, std::string> read_client_hello(base::ByteSpan record) {
  base::ByteReader r(record);
  std::uint8_t type = 0;
  std::uint32_t n = 0;
  if (!r.get_u8(type) || !r.get_u24be(n)) return bad("truncated header");
  if (type != cloak::kHandshakeClientHello) return bad("expected type 1, got " + std::to_string(type));
  base::ByteSpan body;
  // The length must cover exactly what follows the 4-byte header: a length of 5 with 6 bytes
  // behind it is refused.
  if (!r.get_bytes(n, body) || !r.empty()) return bad("length does not match the record");

  ClientHelloInfo ch;
  ch.message = record.first(cloak::kHandshakeHeaderSize + n);
  base::ByteReader b(body);
  std::uint16_t legacy_version = 0;
  base::ByteReader session, suites, compression, extensions;
  // A hello without an extensions block is refused here, and so is one with bytes after it.
  if (!b.get_u16be(legacy_version) || !b.copy_bytes(ch.random) || !b.get_u8_prefixed(session) ||
      !b.get_u16_prefixed(suites) || !b.get_u8_prefixed(compression) || !b.get_u16_prefixed(extensions) || !b.empty())
    return bad("malformed body");
  ch.session_id = session.rest();
  if (ch.session_id.size() > 32) return bad("session id longer than 32 bytes");
  while (!suites.empty()) {
    std::uint16_t s = 0;
    if (!suites.get_u16be(s)) return bad("odd cipher suite list");
    // Suites that are not recognised are dropped without an error, so a client may offer others as
    // well.
    if (auto suite = cloak::cipher_suite_from_wire(s)) ch.suites.push_back(*suite);
  }

  while (!extensions.empty()) {
    std::uint16_t ext_type = 0;
    base::ByteReader data;
    if (!extensions.get_u16be(ext_type) || !extensions.get_u16_prefixed(data)) return bad("malformed extension");
    if (ext_type == cloak::kExtSupportedVersions) {
      base::ByteReader versions;
      if (!data.get_u8_prefixed(versions)) return bad("malformed supported_versions");
      while (!versions.empty()) {
        std::uint16_t v = 0;
        if (!versions.get_u16be(v)) return bad("malformed supported_versions");
        // Once set, the flag stays set whatever versions follow in the list.
        ch.offers_tls13 = ch.offers_tls13 || v == cloak::kTlsVersion13;
      }
    } else if (ext_type == cloak::kExtServerName) {
      // Only read, never judged: a name list it cannot follow leaves it empty.
      base::ByteReader names, name;
      std::uint8_t name_type = 0;
      // Only the first entry of the list is looked at, and only if its type is 0, a host name.
      if (data.get_u16_prefixed(names) && names.get_u8(name_type) && name_type == 0 && names.get_u16_prefixed(name))
        ch.server_name = name.rest();
    } else if (ext_type == cloak::kExtKeyShare) {
      base::ByteReader shares;
      if (!data.get_u16_prefixed(shares)) return bad("malformed key_share");
      while (!shares.empty()) {
        std::uint16_t group = 0;
        base::ByteReader key;
        if (!shares.get_u16be(group) || !shares.get_u16_prefixed(key)) return bad("malformed key_share");
        // The first X25519 share wins; later ones are passed over without a size check, as are
        // shares of other groups.
        if (group == cloak::kGroupX25519 && !ch.x25519_share) {
          if (key.remaining() != cloak::kX25519KeySize) return bad("X25519 key share not 32 bytes");
          std::array<std::uint8_t, 32> k{};
          // The size check above guarantees the 32 bytes, so the result of the copy needs no test.
          key.copy_bytes(k);
          ch.x25519_share = k;
        }
      }
    }
  }
  return ch;
}

bool is_tunnel_client_hello(const ClientHelloInfo& hello, HelloShape shape) {
  if (!hello.x25519_share || hello.session_id.size() != 32) return false;
  if (shape == HelloShape::Reality &&
      !std::all_of(hello.session_id.begin(), hello.session_id.end(), [](std::uint8_t b) { return b == 0; }))
    return false;
  cloak::ClientHelloParams params;
  params.random = hello.random;
  std::copy(hello.session_id.begin(), hello.session_id.end(), params.session_id.begin());
  params.x25519_public = *hello.x25519_share;
  params.server_name =
      std::string_view(reinterpret_cast<const char*>(hello.server_name.data()), hello.server_name.size());
  const base::Bytes expected = cloak::build_client_hello(params);
  return std::equal(expected.begin(), expected.end(), hello.message.begin(), hello.message.end());
}

}  // namespace vorn::server

namespace vorn::server {

bool tunnel_hello_size(std::size_t size) {
  // Without a name the server_name extension is left out; with one, each
  // byte of the name adds one, and the whole fits one record.
  static const std::size_t nameless = cloak::build_client_hello({}).size();
  static const std::size_t named = [] {
    cloak::ClientHelloParams p;
    p.server_name = "a";
    return cloak::build_client_hello(p).size() - 1;
  }();
  return size == nameless || (size > named && size <= cloak::kMaxRecordContent);
}

}  // namespace vorn::server
