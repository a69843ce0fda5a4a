// The connection's write side: frames of a stream with a backlog do not keep
// a small frame of another stream waiting, each stream's frames keep their
// order, and a full lane makes only its own writer wait.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "cloak/cloak_record.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_outbound.hpp"
#include "stream_fixture.hpp"

namespace vorn::cloak {
namespace {

using fixture::StreamPair;
constexpr std::size_t kBig = 16000;
constexpr int kBacklog = 15;

asio::awaitable<int> fairness_scenario(StreamPair* pair) {
  VeilTlsStream peer = pair->server();
  auto mux = start_mux(pair->client(), MuxOptions{});
  base::Bytes a_request{'a'}, b_request{'b'};
  auto bulk = co_await mux.open_stream(std::move(a_request));
  auto small = co_await mux.open_stream(std::move(b_request));
  if (!bulk || !small) co_return -1;
  // All queued before the dispatcher runs: a backlog on stream 1, then one
  // small frame on stream 3.
  for (int i = 0; i < kBacklog; ++i) {
    base::Bytes chunk(kBig, 'x');
    (void)co_await bulk->write(std::move(chunk));
  }
  base::Bytes ping{'p', 'i', 'n', 'g'};
  (void)co_await small->write(std::move(ping));
  int data_frames = 0;
  for (;;) {
    auto record = co_await read_cloak_record(peer);
    if (!record) co_return -1;
    auto frame = decode_mux_frame(*record);
    if (!frame) co_return -1;
    if (!(frame->flags & MuxFlags::DATA)) continue;
    ++data_frames;
    if (frame->stream_id == 3) co_return data_frames;
  }
}

// With one FIFO the small frame went out last, after the whole backlog.
TEST(MuxOutbound, SmallFrameIsNotQueuedBehindAnotherStreamsBacklog) {
  StreamPair pair;
  const int position = vorn::test::run_to_end(pair.net.io, fairness_scenario(&pair));
  EXPECT_GT(position, 0);
  EXPECT_LE(position, 3) << "within the first burst, not after " << kBacklog << " frames";
}

MuxCommand frame(std::uint32_t id, std::uint8_t flags, std::size_t n) {
  return MuxCommand{id, flags, base::Bytes(n, 'x')};
}

TEST(MuxOutbound, StreamsKeepTheirOrderAndOnlyAFullLaneWaits) {
  asio::io_context io;
  MuxOutbound out(io.get_executor());
  auto room = std::make_shared<MuxSignal>(io.get_executor(), 1);
  ASSERT_TRUE(out.put(frame(1, MuxFlags::OPEN, 3)));
  std::size_t queued = 0;
  for (;;) {
    MuxCommand data = frame(1, MuxFlags::DATA, kBig);
    const auto put = out.put_data(data, room);
    if (put == MuxOutbound::Put::Full) {
      EXPECT_EQ(data.payload.size(), kBig) << "a refused frame stays with its writer";
      break;
    }
    ASSERT_EQ(put, MuxOutbound::Put::Queued);
    queued += kBig;
  }
  EXPECT_GE(queued, kMuxLaneBytes);
  EXPECT_LT(queued, kMuxLaneBytes + kBig);
  ASSERT_TRUE(out.put(frame(1, MuxFlags::FIN, 0)));
  // Another stream's lane has room of its own.
  MuxCommand other = frame(3, MuxFlags::DATA, 10);
  EXPECT_EQ(out.put_data(other, room), MuxOutbound::Put::Queued);
  ASSERT_TRUE(out.put_priority(frame(5, MuxFlags::WINDOW, 4)));

  std::vector<MuxCommand> sent;
  bool room_woken = false;
  while (out.take(sent, 64 * 1024) == MuxOutbound::Take::Frames) {
    room_woken = room_woken || room->try_receive([](asio::error_code, bool) {});
  }
  EXPECT_TRUE(room_woken) << "the full lane's writer hears once it has room";
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().flags, MuxFlags::WINDOW) << "connection frames first";
  std::vector<std::uint8_t> stream1;
  for (const auto& c : sent) {
    if (c.stream_id == 1) stream1.push_back(c.flags);
  }
  ASSERT_EQ(stream1.size(), queued / kBig + 2);
  EXPECT_EQ(stream1.front(), MuxFlags::OPEN);
  EXPECT_EQ(stream1.back(), MuxFlags::FIN);
  out.close();
  MuxCommand late = frame(1, MuxFlags::DATA, 1);
  EXPECT_EQ(out.put_data(late, room), MuxOutbound::Put::Closed);
}

}  // namespace
}  // namespace vorn::cloak
