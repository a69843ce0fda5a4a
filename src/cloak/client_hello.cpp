#include "cloak/client_hello.hpp"

namespace vorn::cloak {
namespace {

constexpr std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x00ff};
constexpr std::uint16_t kSignatureSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805,
                                               0x0501, 0x0806, 0x0601, 0x0201, 0x0203};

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
  w.put_u8(0x01);
  std::size_t msg_len = w.begin_length(3);
  w.put_u16be(0x0303);
  w.put_bytes(p.random);
  w.put_u8(32);
  w.put_bytes(p.session_id);
  w.put_u16be(sizeof kSuites);
  for (auto s : kSuites) w.put_u16be(s);
  w.put_u8(0x01);
  w.put_u8(0x00);
  std::size_t ext_len = w.begin_length(2);

  if (!p.server_name.empty()) {
    w.put_u16be(0x0000);
    std::size_t l = w.begin_length(2);
    w.put_u16be(static_cast<std::uint16_t>(p.server_name.size() + 3));
    w.put_u8(0);
    w.put_u16be(static_cast<std::uint16_t>(p.server_name.size()));
    w.put_bytes(p.server_name);
    w.patch_length(l, 2);
  }
  extension(w, 0x0017, {});
  const std::uint8_t reneg[] = {0x00};
  extension(w, 0xff01, reneg);
  const std::uint8_t groups[] = {0x00, 0x06, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x18};
  extension(w, 0x000a, groups);
  const std::uint8_t point_formats[] = {0x01, 0x00};
  extension(w, 0x000b, point_formats);
  extension(w, 0x0023, {});
  const std::uint8_t alpn[] = {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  extension(w, 0x0010, alpn);
  const std::uint8_t status[] = {0x01, 0x00, 0x00, 0x00, 0x00};
  extension(w, 0x0005, status);
  {
    w.put_u16be(0x000d);
    w.put_u16be(2 + sizeof kSignatureSchemes);
    w.put_u16be(sizeof kSignatureSchemes);
    for (auto s : kSignatureSchemes) w.put_u16be(s);
  }
  extension(w, 0x0012, {});
  if (p.cookie) extension(w, 0x002c, *p.cookie);
  {
    w.put_u16be(0x0033);
    w.put_u16be(2 + 2 + 2 + 32);
    w.put_u16be(0x0024);
    w.put_u16be(0x001d);
    w.put_u16be(0x0020);
    w.put_bytes(p.x25519_public);
  }
  const std::uint8_t psk_modes[] = {0x01, 0x01};
  extension(w, 0x002d, psk_modes);
  const std::uint8_t versions[] = {0x02, 0x03, 0x04};
  extension(w, 0x002b, versions);
  const std::uint8_t compress[] = {0x04, 0x00, 0x02, 0x00, 0x01};
  extension(w, 0x001b, compress);
  const std::uint8_t settings[] = {0x00, 0x02, 'h', '2'};
  extension(w, 0x4469, settings);
  const std::uint8_t padding[] = {0x00};
  extension(w, 0x0015, padding);

  w.patch_length(ext_len, 2);
  w.patch_length(msg_len, 3);
  return out;
}

base::Bytes client_hello_record(base::ByteSpan message) {
  base::Bytes out;
  out.reserve(5 + message.size());
  base::ByteWriter w(out);
  w.put_u8(0x16);
  w.put_u16be(0x0301);
  w.put_u16be(static_cast<std::uint16_t>(message.size()));
  w.put_bytes(message);
  return out;
}

}  // namespace vorn::cloak
