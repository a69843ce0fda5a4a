// Two VeilTlsStreams facing each other over a loopback TCP pair, with the
// keys crossed, plus raw record building for the peer's side.
#pragma once

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "cloak/veil_tls_stream.hpp"
#include "support/loopback.hpp"

namespace vorn::cloak::fixture {

inline base::Bytes key_a(CipherSuite s) { return base::Bytes(key_size_of(s), 0xa1); }
inline base::Bytes key_b(CipherSuite s) { return base::Bytes(key_size_of(s), 0xb2); }
inline base::Bytes iv_a() { return base::Bytes(12, 0x0a); }
inline base::Bytes iv_b() { return base::Bytes(12, 0x0b); }

// Client writes under A and reads under B; the server the other way round.
inline RecordProtector protector_a(CipherSuite s) { return *RecordProtector::create(s, key_a(s), iv_a()); }
inline RecordProtector protector_b(CipherSuite s) { return *RecordProtector::create(s, key_b(s), iv_b()); }

struct StreamPair {
  explicit StreamPair(CipherSuite s = CipherSuite::Aes128GcmSha256) : suite(s) {}

  // As on a tunnel connection: no Nagle delay between records.
  void no_delay() {
    net.client.set_option(asio::ip::tcp::no_delay(true));
    net.server.set_option(asio::ip::tcp::no_delay(true));
  }
  CipherSuite suite;
  vorn::test::LoopbackPair net;

  VeilTlsStream client() {
    return VeilTlsStream(std::move(net.client), TlsRecordReader(), protector_a(suite), protector_b(suite));
  }
  VeilTlsStream server() {
    return VeilTlsStream(std::move(net.server), TlsRecordReader(), protector_b(suite), protector_a(suite));
  }
  // Raw bytes from the server's socket, as a misbehaving peer would send them.
  void server_sends_raw(base::ByteSpan bytes, bool then_close) {
    asio::write(net.server, asio::buffer(bytes.data(), bytes.size()));
    if (then_close) net.server.shutdown(asio::ip::tcp::socket::shutdown_send);
  }
};

}  // namespace vorn::cloak::fixture
