/*
 * Serialises a TLS ClientHello into one byte vector and, as a separate step, wraps a finished
 * message in a plaintext record. Variable parts reserve room with begin_length and fill it in with
 * patch_length once their content is written, while fixed parts write sizes worked out beforehand.
 * The order of suites, schemes and extensions is set by the code alone, so moving a line changes
 * the bytes on the wire.
 */
#include "cloak/client_hello.hpp"

#include "cloak/tls_constants.hpp"

namespace vorn::cloak {
namespace {

constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x00ff};
constexpr std::uint16_t kSignatureSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                               0x0501, 0x0806, 0x0601, 0x0201, 0x0203};

// The length field has 16 bits, so a body must stay below 65536 bytes to match it.
void extension(base::ByteWriter& w, std::uint16_t type, base::ByteSpan body) {
  w.put_u16be(type);
  w.put_u16be(static_cast<std::uint16_t>(body.size()));
  w.put_bytes(body);
}

}  // namespace

base::Bytes build_client_hello(const ClientHelloParams& p) {
  base::Bytes out;
  out.reserve(512 + p.server_name.size());
  base::ByteWriter w(out);
  w.put_u8(kHandshakeClientHello);
  std::size_t msg_len = w.begin_length(3);
  w.put_u16be(kTlsVersion12);
  w.put_bytes(p.random);
  w.put_u8(32);
  w.put_bytes(p.session_id);
  // This field counts bytes, not suites: 16 suites of two bytes each give 32.
  w.put_u16be(sizeof kSuites);
  for (auto s : kSuites) w.put_u16be(s);
  w.put_u8(0x01);
  w.put_u8(0x00);
  std::size_t ext_len = w.begin_length(2);

  if (!p.server_name.empty()) {
    w.put_u16be(kExtServerName);
    std::size_t l = w.begin_length(2);
    // The list length also covers the type byte and the two-byte name length: an 11-byte name
    // gives 14 here, 11 below and 16 for the whole extension.
    w.put_u16be(static_cast<std::uint16_t>(p.server_name.size() + 3));
    w.put_u8(0);
    w.put_u16be(static_cast<std::uint16_t>(p.server_name.size()));
    w.put_bytes(p.server_name);
    w.patch_length(l, 2);
  }
  extension(w, kExtExtendedMasterSecret, {});
  const std::uint8_t reneg[] = {0x00};
  extension(w, kExtRenegotiationInfo, reneg);
  const std::uint8_t groups[] = {0x00, 0x06, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18};
  extension(w, kExtSupportedGroups, groups);
  const std::uint8_t point_formats[] = {0x01, 0x00};
  extension(w, kExtEcPointFormats, point_formats);
  extension(w, kExtSessionTicket, {});
  const std::uint8_t alpn[] = {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  extension(w, kExtAlpn, alpn);
  const std::uint8_t status[] = {0x01, 0x00, 0x00, 0x00, 0x00};
  extension(w, kExtStatusRequest, status);
  {
    w.put_u16be(kExtSignatureAlgorithms);
    w.put_u16be(2 + sizeof kSignatureSchemes);
    w.put_u16be(sizeof kSignatureSchemes);
    for (auto s : kSignatureSchemes) w.put_u16be(s);
  }
  extension(w, kExtSignedCertificateTimestamp, {});
  // The bytes become the extension body as they are, so any inner length prefix must already be in
  // them.
  if (p.cookie) extension(w, kExtCookie, *p.cookie);
  {
    w.put_u16be(kExtKeyShare);
    // Three nested sizes for a single share: 38 for the extension, 36 for the share list and 32
    // for the key.
    w.put_u16be(2 + 2 + 2 + kX25519KeySize);
    w.put_u16be(2 + 2 + kX25519KeySize);
    w.put_u16be(kGroupX25519);
    w.put_u16be(kX25519KeySize);
    w.put_bytes(p.x25519_public);
  }
  const std::uint8_t psk_modes[] = {0x01, 0x01};
  extension(w, kExtPskKeyExchangeModes, psk_modes);
  // A two-byte list with the one entry 0x0304: only TLS 1.3 is offered here, although the version
  // field near the start says 1.2.
  const std::uint8_t versions[] = {0x02, 0x03, 0x04};
  extension(w, kExtSupportedVersions, versions);
  const std::uint8_t compress[] = {0x04, 0x00, 0x02, 0x00, 0x01};
  extension(w, kExtCompressCertificate, compress);
  const std::uint8_t settings[] = {0x00, 0x02, 'h', '2'};
  extension(w, kExtApplicationSettings, settings);
  const std::uint8_t padding[] = {0x00};
  extension(w, kExtPadding, padding);

  // Both lengths are filled in last because they cover everything up to the end of the message; an
  // extension added after this point would not be counted.
  w.patch_length(ext_len, 2);
  w.patch_length(msg_len, 3);
  return out;
}

base::Bytes client_hello_record(base::ByteSpan message) {
  base::Bytes out;
  out.reserve(5 + message.size());
  base::ByteWriter w(out);
  w.put_u8(static_cast<std::uint8_t>(ContentType::Handshake));
  w.put_u16be(kTlsVersion10);
  w.put_u16be(static_cast<std::uint16_t>(message.size()));
  w.put_bytes(message);
  return out;
}

}  // namespace vorn::cloak
