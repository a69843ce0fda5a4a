// The client's check of the server's CertificateVerify signature: a server
// with a valid chain for the right name that signs the handshake with some
// other key must be refused, so a stolen or replayed certificate is useless
// without its private key.
#include <gtest/gtest.h>

#include <thread>

#include "cloak/veil_tls_connect.hpp"
#include "scripted_tls_server.hpp"
#include "support/loopback.hpp"

namespace vorn::cloak {
namespace {

struct Outcome {
  std::string client_error;  // empty: the handshake completed
  bool server_saw_finished = false;
};

Outcome run(const fixture::ScriptedFlight& flight, bool verify, const base::Bytes& anchor) {
  vorn::test::LoopbackPair net;
  Outcome out;
  std::thread peer([&] {
    out.server_saw_finished = fixture::serve_scripted_handshake(net.server, flight);
    std::error_code ec;
    net.server.close(ec);
  });
  VeilTlsConfig config;
  config.server_name = "localhost";
  config.verify = verify;
  config.trusted_certificate = anchor;
  {
    // A refusing client drops the socket, which ends the peer's last read.
    auto r = vorn::test::run_to_end(net.io, veil_tls_connect(std::move(net.client), config));
    if (!r) out.client_error = r.error().message();
  }
  peer.join();
  return out;
}

TEST(CertificateVerify, SignatureMustComeFromTheCertificateKey) {
  const fixture::SelfSigned server("localhost");
  const fixture::SelfSigned stranger("localhost");  // a key the certificate does not hold
  struct Case {
    const char* name;
    EVP_PKEY* signer;
    bool send_certificate_verify;
    bool verify;
    const char* error;
  } cases[] = {
      {"certificate key", server.key, true, true, ""},
      {"other key", stranger.key, true, true, "certificate verification failed: CertificateVerify signature invalid"},
      {"no CertificateVerify", server.key, false, true,
       "certificate verification failed: missing CertificateVerify message in TLS handshake"},
      // Without verification the certificate is not examined at all.
      {"other key, unverified", stranger.key, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ScriptedFlight flight;
    flight.chain = {&server};
    flight.signer = c.signer;
    flight.send_certificate_verify = c.send_certificate_verify;
    auto out = run(flight, c.verify, server.der);
    EXPECT_EQ(out.client_error, c.error);
    EXPECT_EQ(out.server_saw_finished, *c.error == '\0');
  }
}

}  // namespace
}  // namespace vorn::cloak
