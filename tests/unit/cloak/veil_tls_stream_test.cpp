// VeilTlsStream over a real loopback TCP connection: record sizes on the
// wire, round trips, reads of one record at a time, close_notify, and every
// way an incoming record stream can fail.
#include <gtest/gtest.h>

#include "cloak/tls_record_reader.hpp"
#include <functional>

#include "stream_fixture.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using fixture::StreamPair;
using vorn::test::hex;
using vorn::test::run_both;
using vorn::test::run_to_end;
using vorn::test::unhex;

// Completes only once all n bytes have arrived, and throws if the connection ends sooner. The
// caller must therefore know the exact wire size, and the socket must outlive the coroutine.
asio::awaitable<base::Bytes> read_raw(asio::ip::tcp::socket& s, std::size_t n) {
  base::Bytes out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

TEST(VeilTlsStream, WriteCutsRecordsAt16384AndEmptyWritesNothing) {
  StreamPair pair;
  auto client = pair.client();
  base::Bytes data(16385, 0x61);
  auto write = [&]() -> asio::awaitable<bool> {
    bool ok = (co_await client.write_all(base::ByteSpan{})).ok();
    co_return ok && (co_await client.write_all(data)).ok();
  };
  // A record is a five-byte header, the content, one type byte and a 16-byte tag. The 16385 bytes
  // split into 16384 and 1, giving 16406 and 23 bytes on the wire.
  const std::size_t first = 5 + 16384 + 1 + 16, second = 5 + 1 + 1 + 16;
  // Writer and reader run together, so the write can finish even if the socket buffers do not hold
  // both records.
  auto [ok, raw] = run_both(pair.net.io, write(), read_raw(pair.net.server, first + second));
  ASSERT_TRUE(ok);
  // The sequence number counts records, so two records leave it at 2 and the empty write has not
  // moved it.
  EXPECT_EQ(client.write_sequence(), 2u);
  // Nothing precedes the first record: the empty write sent no record.
  EXPECT_EQ(hex(base::ByteSpan(raw).first(5)), "1703034011");
  // The header length leaves out the header itself: 0x0012 is 18, from 1 + 1 + 16. In the same way
  // 0x4011 above is 16401, from 16384 + 1 + 16.
  EXPECT_EQ(hex(base::ByteSpan(raw).subspan(first, 5)), "1703030012");
  // A fresh protector with the client's write key starts at the first sequence number, so the
  // records have to be opened in wire order. Opening decrypts in place, which is why the plain
  // byte can be read from the raw buffer afterwards.
  auto opener = fixture::protector_a(pair.suite);
  auto r0 = opener.open(base::ByteSpan(raw).first(5), std::span<std::uint8_t>(raw.data() + 5, first - 5));
  auto r1 =
      opener.open(base::ByteSpan(raw).subspan(first, 5), std::span<std::uint8_t>(raw.data() + first + 5, second - 5));
  ASSERT_TRUE(r0 && r1);
  EXPECT_EQ(r0->content_size, 16384u);
  EXPECT_EQ(r1->content_size, 1u);
  EXPECT_EQ(raw[first + 5], 0x61);
}

TEST(VeilTlsStream, ReadSomeServesOneRecordAtATime) {
  StreamPair pair;
  auto client = pair.client();
  auto server = pair.server();
  auto send = [&]() -> asio::awaitable<bool> {
    const std::string a = "abc", b = "defgh";
    bool ok =
        (co_await client.write_all(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()))).ok();
    co_return ok &&
        (co_await client.write_all(base::ByteSpan(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()))).ok();
  };
  // Each read takes what the current record still holds, at most its room.
  auto receive = [&]() -> asio::awaitable<std::string> {
    std::string out;
    // The first read has room for 100 bytes but returns only "abc", because a read does not run on
    // into the next record. Room for two then takes "de", and the last read gets the remaining
    // "fgh" without waiting for another record.
    for (std::size_t room : {100, 2, 100}) {
      base::Bytes buf(room);
      auto n = co_await server.read_some(buf);
      // An error is added to what was read so far, so a failed comparison shows at which read the
      // stream stopped.
      if (!n) co_return out + "error: " + n.error().message;
      out += std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) + "|";
    }
    co_return out;
  };
  auto [ok, got] = run_both(pair.net.io, send(), receive());
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "abc|de|fgh|");
}

TEST(VeilTlsStream, CloseNotifyIsAnEncryptedWarningAlert) {
  StreamPair pair;
  auto client = pair.client();
  auto close = [&]() -> asio::awaitable<bool> { co_return (co_await client.close_notify()).ok(); };
  auto [ok, raw] = run_both(pair.net.io, close(), read_raw(pair.net.server, 5 + 2 + 1 + 16));
  ASSERT_TRUE(ok);
  // On the wire it looks like any application data record.
  EXPECT_EQ(hex(base::ByteSpan(raw).first(5)), "1703030013");
  auto opener = fixture::protector_a(pair.suite);
  auto opened = opener.open(base::ByteSpan(raw).first(5), std::span<std::uint8_t>(raw.data() + 5, raw.size() - 5));
  ASSERT_TRUE(opened);
  // The real type appears only after decryption: 21 is an alert, and 0100 means level warning with
  // description close_notify.
  EXPECT_EQ(opened->inner_type, 21);
  EXPECT_EQ(hex(base::ByteSpan(raw.data() + 5, opened->content_size)), "0100");
}

class StreamEach : public ::testing::TestWithParam<CipherSuite> {};

TEST_P(StreamEach, LargeTransferArrivesIntactInBothDirections) {
  StreamPair pair(GetParam());
  auto client = pair.client();
  auto server = pair.server();
  // With the three-byte head the transfer is 200003 bytes, which takes at least 13 records of at
  // most 16384 content bytes.
  base::Bytes head(3, 0x01), body(200000);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  auto send = [&](VeilTlsStream& s) -> asio::awaitable<bool> {
    // The two parts go out through one gathered write. The receiver compares them as one run of
    // bytes, so their order matters but the boundary between them does not.
    const base::ByteSpan parts[] = {head, body};
    co_return (co_await s.write_all(parts)).ok();
  };
  auto receive = [&](VeilTlsStream& s) -> asio::awaitable<base::Bytes> {
    // Odd read sizes cross record boundaries in every possible way.
    base::Bytes got(head.size() + body.size());
    std::size_t at = 0, step = 1;
    while (at < got.size()) {
      std::size_t n = std::min(step, got.size() - at);
      if (!(co_await s.read_exact(std::span<std::uint8_t>(got.data() + at, n))).ok()) co_return base::Bytes{};
      at += n;
      // The sizes run 1, 4, 13, 40, 121 and so on, so small reads share a record and later ones
      // span several. The minimum above cuts the last read to what is left.
      step = step * 3 + 1;
    }
    co_return got;
  };
  base::Bytes expect = head;
  expect.insert(expect.end(), body.begin(), body.end());
  auto [ok1, got1] = run_both(pair.net.io, send(client), receive(server));
  EXPECT_TRUE(ok1);
  EXPECT_EQ(got1, expect);
  // The same two streams are used again the other way round. This exercises the second key pair
  // and shows that each direction keeps its own state after the first transfer.
  auto [ok2, got2] = run_both(pair.net.io, send(server), receive(client));
  EXPECT_TRUE(ok2);
  EXPECT_EQ(got2, expect);
}

INSTANTIATE_TEST_SUITE_P(All, StreamEach,
                         ::testing::Values(CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384,
                                           CipherSuite::ChaCha20Poly1305Sha256));

// Builds one protected record from the server's side with any inner
// plaintext (content, type byte, padding) and any body length.
base::Bytes sealed_record(CipherSuite suite, std::uint64_t seq, base::ByteSpan inner) {
  // Sealing with the raw AEAD key instead of the record class lets the cases build plaintexts of
  // any shape, such as one with no type byte at all.
  auto aead = crypto::AeadKey::create(aead_of(suite), fixture::key_b(suite));
  base::Bytes rec(5 + inner.size() + 16);
  rec[0] = 23;
  rec[1] = 3;
  rec[2] = 3;
  // The length counts the sealed plaintext and the 16-byte tag. The header must be complete before
  // sealing because it is authenticated along with the data.
  rec[3] = static_cast<std::uint8_t>((inner.size() + 16) >> 8);
  rec[4] = static_cast<std::uint8_t>(inner.size() + 16);
  auto nonce = fixture::iv_b();
  // The nonce is the IV with the sequence number XORed, big endian, into its last eight bytes.
  // Sequence 0 leaves the IV as it is, and sequence 1 changes only the final byte, from 0x0b to
  // 0x0a.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  aead->seal(nonce, base::ByteSpan(rec).first(5), inner, rec.data() + 5,
             std::span<std::uint8_t, 16>(rec.data() + 5 + inner.size(), 16));
  return rec;
}

base::Bytes app_record(CipherSuite suite, std::uint64_t seq, std::string_view content, std::uint8_t type = 23,
                       std::size_t padding = 0) {
  // Content comes first, then the type byte, then zero padding. The receiver finds the type as the
  // last byte that is not zero, so the type itself must not be zero.
  base::Bytes inner(content.begin(), content.end());
  inner.push_back(type);
  inner.resize(inner.size() + padding, 0);
  return sealed_record(suite, seq, inner);
}

struct IncomingCase {
  const char* name;
  // A function is stored instead of bytes because protected records depend on the suite, which is
  // known only once the stream pair exists.
  std::function<base::Bytes(CipherSuite)> wire;
  const char* error;  // nullptr: reading "ok" succeeds
  IoErrorKind kind;
};

base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VeilTlsStream, IncomingRecordCases) {
  // Encrypted records that yield no data still use up a sequence number, so the data behind them
  // is sealed with 1. The unencrypted change cipher spec does not, so its data stays at 0. The
  // largest body is two content bytes, one type byte, 16621 of padding and the 16-byte tag, 16640
  // in all. The "too large" header claims 0x4101, which is 16641, and is refused although no body
  // follows.
  const IncomingCase cases[] = {
      {"plain", [](CipherSuite s) { return app_record(s, 0, "ok"); }, nullptr, {}},
      {"max body 16640 with padding",
       [](CipherSuite s) { return app_record(s, 0, "ok", 23, 16640 - 16 - 3); },
       nullptr,
       {}},
      {"ticket then data",
       [](CipherSuite s) {
         return cat({app_record(s, 0, "\x04\x00\x00\x01\x00", 22), app_record(s, 1, "ok")});
       },
       nullptr,
       {}},
      {"all-zero plaintext dropped",
       [](CipherSuite s) {
         return cat({sealed_record(s, 0, base::Bytes(5, 0)), app_record(s, 1, "ok")});
       },
       nullptr,
       {}},
      {"change cipher spec skipped",
       [](CipherSuite s) {
         return cat({unhex("1403030001"
                           "01"),
                     app_record(s, 0, "ok")});
       },
       nullptr,
       {}},
      {"too large", [](CipherSuite) { return unhex("1703034101"); }, "TLS record too large", IoErrorKind::InvalidData},
      {"plaintext alert",
       [](CipherSuite) {
         return unhex(
             "1503030002"
             "0228");
       },
       "TLS Alert received", IoErrorKind::ConnectionReset},
      {"unknown type",
       [](CipherSuite) {
         return unhex(
             "1803030001"
             "00");
       },
       "unexpected TLS content type 24 in application phase", IoErrorKind::InvalidData},
      {"handshake type",
       [](CipherSuite) {
         return unhex(
             "1603030001"
             "00");
       },
       "unexpected TLS content type 22 in application phase", IoErrorKind::InvalidData},
      {"tampered",
       [](CipherSuite s) {
         auto r = app_record(s, 0, "ok");
         // Index 6 is the second encrypted byte, just past the five-byte header. Header and length
         // stay valid, so only the tag check can reject the record.
         r[6] ^= 0x20;
         return r;
       },
       "AEAD decrypt failed", IoErrorKind::InvalidData},
      {"shorter than a tag",
       [](CipherSuite) {
         return unhex(
             "1703030003"
             "010203");
       },
       "AEAD decrypt failed", IoErrorKind::InvalidData},
      {"truncated body",
       [](CipherSuite s) {
         // Dropping one byte leaves a complete header that promises more than arrives, reported as
         // a truncated record. An end inside the header, or before it, is reported as an early end
         // of file.
         auto r = app_record(s, 0, "ok");
         r.pop_back();
         return r;
       },
       "TLS record truncated", IoErrorKind::UnexpectedEof},
      {"partial header", [](CipherSuite) { return unhex("170303"); }, "early eof", IoErrorKind::UnexpectedEof},
      {"nothing", [](CipherSuite) { return base::Bytes{}; }, "early eof", IoErrorKind::UnexpectedEof},
      {"data cut short", [](CipherSuite s) { return app_record(s, 0, "o"); }, "early eof", IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case keeps an earlier failure or sequence number from affecting the
    // next one.
    StreamPair pair(CipherSuite::ChaCha20Poly1305Sha256);
    auto client = pair.client();
    // Making the client stream takes only the client's socket, so the server's is still there for
    // raw bytes. Closing the sending side afterwards turns short input into an end of file instead
    // of an endless wait.
    pair.server_sends_raw(c.wire(pair.suite), true);
    std::uint8_t buf[2] = {};
    auto st = run_to_end(pair.net.io, client.read_exact(buf));
    if (c.error == nullptr) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(buf[0], 'o');
      EXPECT_EQ(buf[1], 'k');
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(st.error().kind, c.kind);
    }
  }
}

TEST(TlsRecordReader, HandshakePhaseWording) {
  // In the handshake phase an alert is handed to the caller as a record of type 21, where the
  // application phase turns it into an error. A change cipher spec is skipped here too, so the
  // first case returns the type 22 record behind it. The size error includes the length, and a cut
  // inside the header or the body gives the same "early eof".
  struct Case {
    base::Bytes wire;
    const char* error;
    std::uint8_t type;
  } cases[] = {
      {unhex("1403030001011603030002abcd"), nullptr, 22},
      {unhex("1503030002022f"), nullptr, 21},
      {unhex("1603034101"), "TLS record too large: 16641", 0},
      {unhex("16030300"), "early eof", 0},
      {unhex("1603030004aabb"), "early eof", 0},
  };
  for (const auto& c : cases) {
    vorn::test::LoopbackPair net;
    asio::write(net.server, asio::buffer(c.wire));
    // The end of input lets the two cut-short cases finish with an error instead of waiting for
    // the missing bytes.
    net.server.shutdown(asio::ip::tcp::socket::shutdown_send);
    TlsRecordReader reader;
    auto read = [&]() -> asio::awaitable<std::pair<std::string, std::pair<std::uint8_t, std::size_t>>> {
      auto r = co_await reader.read(net.client, RecordPhase::Handshake);
      if (!r) co_return std::pair{r.error().message, std::pair<std::uint8_t, std::size_t>{0, 0}};
      co_return std::pair{std::string(), std::pair{r->type, r->body.size()}};
    };
    auto [error, rec] = run_to_end(net.io, read());
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(rec.first, c.type);
      // Every accepted case ends in a record with two body bytes. In the first one this also shows
      // that the one-byte change cipher spec was not returned.
      EXPECT_EQ(rec.second, 2u);
    }
  }
}

}  // namespace
}  // namespace vorn::cloak
