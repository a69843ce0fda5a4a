// The write side of one multiplexed connection: frames waiting to be sent,
// one bounded lane per stream, and the fair order the dispatcher takes them
// in (round-robin by stream, a bounded burst per turn, a stream with little
// queued ahead of the busy ones, which still get every other turn). Connection frames (WINDOW grants, the
// keep-alive) go ahead of every lane; a stream's OPEN, data, FIN and RST
// keep their order in its lane.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/bytes.hpp"

namespace vorn::cloak {

// A frame for the dispatcher to send.
struct MuxCommand {
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;
  base::Bytes payload;
};

// A wake-up; the bool carries nothing: Asio 1.22 cannot build a channel of
// error_code alone.
using MuxSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Data a lane may hold before its writer waits for room.
inline constexpr std::size_t kMuxLaneBytes = 256 * 1024;
// A stream's turn: frames up to this many bytes (at least one frame).
inline constexpr std::size_t kMuxTurnBytes = 16 * 1024;

class MuxOutbound {
 public:
  explicit MuxOutbound(const asio::any_io_executor& ex) : wake_(ex, 1) {}

  enum class Put : std::uint8_t { Queued, Full, Closed };
  // Stream data: Full when the stream's lane already holds kMuxLaneBytes;
  // `room` is then woken once it has room again (or the connection closes).
  // The command is moved from only when it is queued.
  Put put_data(MuxCommand& command, const std::shared_ptr<MuxSignal>& room);
  // A stream's OPEN, FIN or RST: never waits, in order behind its data.
  bool put(MuxCommand command);
  // Ahead of every lane: WINDOW grants and the keep-alive.
  bool put_priority(MuxCommand command);
  // Stop once everything queued is sent.
  void request_stop();

  enum class Take : std::uint8_t { Frames, Idle, Stop };
  // Appends the next frames to `out`, up to about `budget` bytes.
  Take take(std::vector<MuxCommand>& out, std::size_t budget);
  // After Idle: until something is queued; false once closed.
  asio::awaitable<bool> wait();
  // The connection ended: everything queued is dropped, waiting writers fail.
  void close();

 private:
  struct Lane {
    std::deque<MuxCommand> frames;
    std::size_t bytes = 0;
    bool listed = false;
    std::shared_ptr<MuxSignal> room;
  };
  // Under the lock; true when the dispatcher waits and must be woken.
  bool queue_locked(MuxCommand command);
  void wake();

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Lane> lanes_;
  // Lanes listed with little queued, in the order they got it, take turns
  // with the busy rotation: one from each in turn while both have lanes.
  std::deque<std::uint32_t> fresh_;
  std::deque<std::uint32_t> rotation_;
  bool fresh_turn_ = true;
  std::deque<MuxCommand> priority_;
  bool idle_ = false;
  bool stop_ = false;
  bool closed_ = false;
  MuxSignal wake_;
};

}  // namespace vorn::cloak
