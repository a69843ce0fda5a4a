// The key schedule against RFC 8448's simple 1-RTT trace (section 3): the
// handshake traffic secrets and keys of both sides, the finished keys and
// the master secret. The application secrets and the exporter are pinned end
// to end by the handshake against OpenSSL's server (veil_tls_connect_test).
#include <gtest/gtest.h>

#include "cloak/tls_key_schedule.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/hmac.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using vorn::test::hex;
using vorn::test::unhex;

constexpr auto kHash = crypto::HashAlgorithm::Sha256;
// The X25519 result is the only secret input to the schedule. With the transcript hash below it
// fixes every handshake value expected in the first test.
constexpr const char* kSharedSecret = "8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8";
// Hash of ClientHello..ServerHello.
constexpr const char* kHelloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
constexpr const char* kMasterSecret = "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069";

TEST(TlsKeySchedule, Rfc8448HandshakeSecretsKeysAndFinishedKeys) {
  TlsKeySchedule schedule(CipherSuite::Aes128GcmSha256, unhex(kSharedSecret));
  schedule.derive_handshake_secrets(unhex(kHelloHash));
  struct Case {
    const char* name;
    const crypto::SecretBytes& secret;
    const char* expect_secret;
    const char* expect_key;
    const char* expect_iv;
    const char* expect_finished_key;
  };
  // Each row lists the traffic secret, then what is expanded from it: a 16-byte AES-128 key, a
  // 12-byte IV and a 32-byte finished key, written in hex at twice those lengths.
  const Case cases[] = {
      {"client", schedule.client_handshake_secret(), "b3e83ff79522caccdb8f33867a4584613fe335495d39359278f4854fe3703351",
       "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f",
       "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4"},
      {"server", schedule.server_handshake_secret(), "b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc",
       "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30",
       "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8"},
  };
  // The test checks the finished key indirectly, through the value computed with it. That value is
  // an HMAC under the finished key, so any hash will do as long as both sides of the comparison
  // use the same one.
  const auto some_hash = crypto::digest(kHash, unhex("0102"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.secret.span()), c.expect_secret);
    const auto keys = traffic_keys(schedule.suite(), c.secret);
    EXPECT_EQ(hex(keys.key.span()), c.expect_key);
    EXPECT_EQ(hex(keys.iv.span()), c.expect_iv);
    EXPECT_EQ(schedule.finished_verify_data(c.secret, some_hash),
              crypto::hmac(kHash, unhex(c.expect_finished_key), some_hash));
  }
}

TEST(TlsKeySchedule, ApplicationSecretsComeFromTheRfc8448MasterSecret) {
  TlsKeySchedule schedule(CipherSuite::Aes128GcmSha256, unhex(kSharedSecret));
  const auto finished_hash = crypto::digest(kHash, unhex("0304"));
  // The handshake secrets are not derived first. The master secret depends on the shared secret
  // but not on the transcript, so the application step can start from a fresh schedule with a
  // made-up hash.
  schedule.derive_application_secrets(finished_hash);
  const auto master = unhex(kMasterSecret);
  // The master secret is checked through its effects: deriving from the published value with the
  // same label and hash must give the same secret. The two labels differ, so swapped client and
  // server secrets would fail as well.
  EXPECT_EQ(hex(schedule.client_application_secret().span()),
            hex(crypto::derive_secret(kHash, master, "c ap traffic", finished_hash).span()));
  EXPECT_EQ(hex(schedule.server_application_secret().span()),
            hex(crypto::derive_secret(kHash, master, "s ap traffic", finished_hash).span()));
}

}  // namespace
}  // namespace vorn::cloak
