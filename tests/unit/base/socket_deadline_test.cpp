// SocketDeadline over a stream that is not a socket: the pending read is
// cancelled when the limit passes, and left alone when data comes first.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "base/socket_deadline.hpp"
#include "base/use_tuple.hpp"
#include "loopback.hpp"
#include "memory_stream.hpp"

namespace vorn::base {
namespace {

using vorn::test::MemoryStream;

struct Read {
  asio::error_code ec;
  std::string got;
  bool expired = false;
};

// The deadline is built before the write and lives until the coroutine ends, so the limit covers
// both steps. The streams are held by reference and must outlive the coroutine, while send is
// taken by value so its bytes stay in place while the write is suspended.
asio::awaitable<Read> read_within(MemoryStream& stream, MemoryStream& peer, std::chrono::milliseconds limit,
                                  std::string send) {
  SocketDeadline deadline(stream, limit);
  if (!send.empty()) co_await asio::async_write(peer, asio::buffer(send), use_tuple);
  std::array<char, 16> buf;
  // The error arrives as a value rather than an exception, so a cancelled read still reaches the
  // co_return and reports its state.
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
  co_return Read{ec, std::string(buf.data(), n), deadline.expired()};
}

TEST(SocketDeadline, CancelsOnlyWhatOutlivesIt) {
  // An empty send leaves the read pending until 20 ms pass; the ten-second limit is wide enough
  // that the waiting data wins.
  const struct {
    std::chrono::milliseconds limit;
    const char* send;
    asio::error_code ec;
    const char* got;
    bool expired;
  } cases[] = {
      {std::chrono::milliseconds(20), "", asio::error::operation_aborted, "", true},
      {std::chrono::milliseconds(10000), "hello", {}, "hello", false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto ends = MemoryStream::pair(io.get_executor());
    Read r = vorn::test::run_to_end(io, read_within(ends.first, ends.second, c.limit, c.send));
    EXPECT_EQ(r.ec, c.ec) << r.ec.message();
    EXPECT_EQ(r.got, c.got);
    EXPECT_EQ(r.expired, c.expired);
  }
}

}  // namespace
}  // namespace vorn::base
