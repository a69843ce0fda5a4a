// Cloak records over a VeilTlsStream pair: size limits on both sides,
// padding skipped, batching several records into one flush, and the
// whole-buffer decoder's errors.
#include <gtest/gtest.h>

#include "cloak/cloak_record.hpp"
#include "stream_fixture.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using fixture::StreamPair;
using vorn::test::run_both;
using vorn::test::run_to_end;
using vorn::test::unhex;

std::string error_text(const base::Result<base::Bytes, CloakError>& r) { return r ? "" : r.error().message(); }

// Frames at both ends of the size range make the trip: one of kMaxCloakFrame bytes and one with no
// bytes at all.
TEST(CloakRecord, RoundTripAndBatchedFlush) {
  StreamPair pair;
  auto client = pair.client();
  auto server = pair.server();
  base::Bytes big(kMaxCloakFrame, 0x33);
  const base::Bytes small = {1, 2, 3}, empty, one = {9};
  // Both coroutine lambdas are named locals because a coroutine reaches its captures through the
  // closure object, which has to outlive the run.
  auto send = [&]() -> asio::awaitable<bool> {
    if (!(co_await write_cloak_record(client, small)).ok()) co_return false;
    if (!(co_await write_cloak_record(client, big)).ok()) co_return false;
    // Two queued records leave together on one flush, in order.
    if (!queue_cloak_record(client, empty).ok() || !queue_cloak_record(client, one).ok()) co_return false;
    co_return (co_await client.flush()).ok();
  };
  auto receive = [&]() -> asio::awaitable<std::vector<base::Bytes>> {
    std::vector<base::Bytes> got;
    // Four reads match the two written and two queued records. A failed read ends the loop, so the
    // size check below reports it.
    for (int i = 0; i < 4; ++i) {
      auto r = co_await read_cloak_record(server);
      if (!r) break;
      got.push_back(std::move(*r));
    }
    co_return got;
  };
  auto [ok, got] = run_both(pair.net.io, send(), receive());
  EXPECT_TRUE(ok);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (base::Bytes{1, 2, 3}));
  EXPECT_EQ(got[1], big);
  // An empty frame still arrives as a record of its own and is not taken for the end of the
  // stream.
  EXPECT_TRUE(got[2].empty());
  EXPECT_EQ(got[3], (base::Bytes{9}));
}

TEST(CloakRecord, OversizeFrameFailsBeforeAnythingIsWritten) {
  StreamPair pair;
  auto client = pair.client();
  // 65536 is one more than a two-byte length field can express.
  auto st = run_to_end(pair.net.io, write_cloak_record(client, base::Bytes(65536, 0)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VORN frame too large for cloak record: 65536 bytes");
  EXPECT_TRUE(std::holds_alternative<RecordError>(st.error().error));
  // A sequence still at zero shows that no TLS record was sealed, not even for part of the frame.
  // The queueing path below must refuse just as early.
  EXPECT_EQ(client.write_sequence(), 0u);
  EXPECT_FALSE(queue_cloak_record(client, base::Bytes(65536, 0)));
  EXPECT_EQ(client.write_sequence(), 0u);
}

TEST(CloakRecord, ReaderHeaderCases) {
  // A null error means the read must succeed and return the given frame; otherwise the message
  // must match exactly.
  struct Case {
    const char* name;
    base::Bytes wire;  // application data the server sends
    const char* error;
    base::Bytes frame;
  };
  // Both header fields are little-endian: e8 fd is 0xfde8 = 65000 and 17 02 is 0x0217 = 535,
  // together exactly 65535.
  base::Bytes padded = unhex("e8fd1702");  // frame 65000, padding 535
  padded.resize(4 + 65000, 0x44);
  // The padding bytes differ from the frame bytes. A reader that failed to skip them would take ff
  // ff ff ff as the next header and report an oversize record instead of returning "hello".
  padded.resize(4 + 65000 + 535, 0xff);
  padded.insert(padded.end(), {0x05, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'});
  const Case cases[] = {
      {"five-byte frame",
       unhex("05000000"
             "6162636465"),
       nullptr,
       {'a', 'b', 'c', 'd', 'e'}},
      {"padding skipped", padded, nullptr, {'h', 'e', 'l', 'l', 'o'}},
      {"frame and padding too large", unhex("ffff0100"), "VORN frame too large for cloak record: 65536 bytes", {}},
      // 65535 in all is within the limit: the reader waits for those bytes.
      {"largest total is read", unhex("0000ffff"), "early eof", {}},
      {"stream ends inside a record", unhex("0500000061"), "early eof", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair;
    auto client = pair.client();
    auto server = pair.server();
    auto send = [&]() -> asio::awaitable<bool> {
      // The bytes go out as plain application data without cloak framing, so each case controls
      // the header itself.
      bool ok = (co_await server.write_all(c.wire)).ok();
      // Ending the send side turns missing bytes into "early eof"; with the connection left open
      // the reader would keep waiting.
      server.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
      co_return ok;
    };
    auto receive = [&]() -> asio::awaitable<base::Result<base::Bytes, CloakError>> {
      auto r = co_await read_cloak_record(client);
      // The padded case carries a second record: the one that matters.
      if (r && r->size() == 65000) r = co_await read_cloak_record(client);
      co_return r;
    };
    auto [ok, r] = run_both(pair.net.io, send(), receive());
    EXPECT_TRUE(ok);
    if (c.error) {
      EXPECT_EQ(error_text(r), c.error);
    } else {
      ASSERT_TRUE(r) << error_text(r);
      EXPECT_EQ(*r, c.frame);
    }
  }
}

// The header plus both declared lengths must equal the buffer size exactly. The first case has 4 +
// 2 + 1 = 7 bytes and decodes to "ab"; the third declares 4 + 2 = 6 but holds 7, and the last
// declares 4 + 3 + 2 = 9 but holds 5.
TEST(CloakRecord, WholeBufferDecoder) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"0200010061620a", nullptr},
      {"000000", "cloak record too short: 3 bytes"},
      {"02000000616263", "cloak record length mismatch: frame=2 pad=0 actual=7"},
      {"0300020061", "cloak record length mismatch: frame=3 pad=2 actual=5"},
  };
  for (const auto& c : cases) {
    const base::Bytes record = unhex(c.hex);
    auto r = decode_cloak_record(record);
    if (c.error) {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.hex;
      EXPECT_EQ(base::Bytes(r->begin(), r->end()), (base::Bytes{'a', 'b'}));
    }
  }
}

}  // namespace
}  // namespace vorn::cloak
