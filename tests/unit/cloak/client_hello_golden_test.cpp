// The ClientHello records as they leave the socket, byte for byte, for fixed
// handshake inputs: the first hello, and the second one after the tunnel
// server's HelloRetryRequest with a cookie. The expected bytes are written
// out field by field from the hello's layout, not captured from the code.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "cloak/veil_tls_connect.hpp"
#include "support/hex.hpp"
#include "support/loopback.hpp"

namespace vorn::cloak {
namespace {

using vorn::test::hex;
using vorn::test::unhex;

// RFC 7748 section 6.1 key pairs, so the public keys below are independent
// of our own X25519 code.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

const std::string kRandom = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kSessionId = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

HandshakeInputs fixed_inputs() {
  HandshakeInputs in;
  auto copy = [](const std::string& h, std::array<std::uint8_t, 32>& out) {
    auto b = unhex(h);
    std::copy(b.begin(), b.end(), out.begin());
  };
  copy(kRandom, in.random);
  copy(kSessionId, in.session_id);
  copy(kAlicePrivate, in.private_key);
  copy(kBobPrivate, in.retry_private_key);
  return in;
}

// The whole record for server name "tunnel.test" (11 bytes).
std::string expected_hello(const std::string& session_id, const std::string& key_share, const std::string& cookie) {
  const std::string extensions =
      "0000"
      "0010"
      "000e"
      "00"
      "000b"
      "74756e6e656c2e74657374"  // server_name "tunnel.test"
      "0017"
      "0000"  // extended_master_secret
      "ff01"
      "0001"
      "00"  // renegotiation_info
      "000a"
      "0008"
      "0006"
      "001d"
      "0017"
      "0018"  // supported_groups
      "000b"
      "0002"
      "01"
      "00"  // ec_point_formats
      "0023"
      "0000"  // session_ticket
      "0010"
      "000e"
      "000c"
      "02"
      "6832"
      "08"
      "687474702f312e31"  // ALPN h2, http/1.1
      "0005"
      "0005"
      "01"
      "0000"
      "0000"  // status_request
      "000d"
      "0016"
      "0014"
      "0403"
      "0804"
      "0401"
      "0503"
      "0805"
      "0501"
      "0806"
      "0601"
      "0201"
      "0203"
      "0012"
      "0000"      // signed_certificate_timestamp
      + cookie +  // cookie, second hello only
      "0033"
      "0026"
      "0024"
      "001d"
      "0020" +
      key_share +  // key_share, X25519 only
      "002d"
      "0002"
      "01"
      "01"  // psk_key_exchange_modes
      "002b"
      "0003"
      "02"
      "0304"  // supported_versions
      "001b"
      "0005"
      "04"
      "0002"
      "0001"  // compress_certificate
      "4469"
      "0004"
      "0002"
      "6832"  // application_settings
      "0015"
      "0001"
      "00";  // padding
  // 185 extension bytes without a cookie, 195 with the 10-byte cookie extension.
  const bool with_cookie = !cookie.empty();
  const std::string body = std::string("0303") + kRandom + "20" + session_id +
                           "0020"
                           "1301"
                           "1302"
                           "1303"
                           "c02b"
                           "c02f"
                           "c02c"
                           "c030"
                           "cca9"
                           "cca8"
                           "c013"
                           "c014"
                           "009c"
                           "009d"
                           "002f"
                           "0035"
                           "00ff"
                           "01"
                           "00" +
                           (with_cookie ? "00c3" : "00b9") + extensions;
  // Body 290 (0x122) or 300 (0x12c) bytes; the record adds the 4-byte handshake header.
  return std::string(
             "16"
             "0301") +
         (with_cookie ? "0130" : "0126") + "01" + (with_cookie ? "00012c" : "000122") + body;
}

base::Bytes read_record(asio::ip::tcp::socket& s) {
  std::error_code ec;
  base::Bytes rec(5);
  asio::read(s, asio::buffer(rec), ec);
  if (ec) return {};
  rec.resize(5 + (std::size_t{rec[3]} << 8 | rec[4]));
  asio::read(s, asio::buffer(rec.data() + 5, rec.size() - 5), ec);
  return ec ? base::Bytes{} : rec;
}

// The tunnel server's HelloRetryRequest: 4-byte key_share and a cookie.
base::Bytes hello_retry_with_cookie() {
  return unhex(
      "16"
      "0303"
      "0064"
      "02"
      "000060"
      "0303"
      "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c"  // the HelloRetryRequest random
      "20" +
      kSessionId +
      "1301"
      "00"
      "0018"
      "002b"
      "0002"
      "0304"
      "0033"
      "0004"
      "001d"
      "0000"
      "002c"
      "0006"
      "0004"
      "c0ffee11");
}

TEST(ClientHelloGolden, FirstAndRetriedHelloOnTheWire) {
  vorn::test::LoopbackPair net;
  base::Bytes first, second;
  std::thread peer([&] {
    std::error_code ec;
    first = read_record(net.server);
    asio::write(net.server, asio::buffer(hello_retry_with_cookie()), ec);
    second = read_record(net.server);
    net.server.close(ec);
  });
  VeilTlsConfig config;
  config.server_name = "tunnel.test";
  config.fixed_inputs = fixed_inputs();
  auto r = vorn::test::run_to_end(net.io, veil_tls_connect(std::move(net.client), config));
  peer.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(hex(first), expected_hello(kSessionId, kAlicePublic, ""));
  // Same random and session id, the new key share, the cookie data unchanged.
  EXPECT_EQ(hex(second), expected_hello(kSessionId, kBobPublic,
                                        "002c"
                                        "0006"
                                        "0004c0ffee11"));
}

TEST(ClientHelloGolden, RealityHelloSendsZeroSessionId) {
  vorn::test::LoopbackPair net;
  base::Bytes first;
  std::thread peer([&] {
    first = read_record(net.server);
    std::error_code ec;
    net.server.close(ec);
  });
  VeilTlsConfig config;
  config.server_name = "tunnel.test";  // the masquerade name in this mode
  config.reality = true;
  config.fixed_inputs = fixed_inputs();
  auto r = vorn::test::run_to_end(net.io, veil_tls_connect(std::move(net.client), config));
  peer.join();
  EXPECT_FALSE(r);
  EXPECT_EQ(hex(first), expected_hello(std::string(64, '0'), kAlicePublic, ""));
}

}  // namespace
}  // namespace vorn::cloak
