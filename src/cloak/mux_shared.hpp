// State shared by one connection's dispatcher and its handles: the stream
// table, counters and bounded queues. Internal to the multiplexer files;
// users hold MuxConnection and MuxStream instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/bytes.hpp"
#include "cloak/mux_error.hpp"
#include "cloak/mux_outbound.hpp"

namespace vorn::cloak {

class MuxStream;
class MuxOwner;

inline constexpr std::size_t kMuxControlQueue = 16;
inline constexpr std::size_t kMuxAcceptQueue = 16;
inline constexpr std::size_t kMuxStreamQueue = 64;
inline constexpr std::uint64_t kMuxStreamBufferLimit = 0x100000;
inline constexpr std::uint64_t kMuxConnectionBufferLimit = 0x1000000;
// Per-stream credit (docs/mux-flow-control.md): every stream starts with the
// initial window in each direction; a receiver grows it to about one round
// trip at kMuxWindowRate, within the smallest and largest window, while its
// connection's promises stay within the budget.
inline constexpr std::uint64_t kMuxInitialWindow = 0x10000;
inline constexpr std::uint64_t kMuxSmallestWindow = 0x40000;
inline constexpr std::uint64_t kMuxLargestWindow = 0x400000;
inline constexpr std::uint64_t kMuxWindowRate = 64 * 1024 * 1024;  // bytes per second
inline constexpr std::uint64_t kMuxWindowBudget = 0x1000000;
// With credit the byte count bounds a stream's queue; this only bounds the
// entries a peer sending tiny frames can make a stalled reader hold.
inline constexpr std::size_t kMuxWindowedStreamQueue = 0x10000;

// Which end of the connection this multiplexer serves. The client opens
// streams with odd ids; the server only accepts the streams its peer opens.
enum class MuxRole : std::uint8_t { Client, Server };

// One entry of a stream's receive queue; data payloads stay in the record
// buffer they arrived in and `offset` skips the frame header. Lost ends a
// stream whose connection ended before the peer's FIN.
struct MuxItem {
  enum class Kind : std::uint8_t { Data, End, Reset, Lost };
  Kind kind = Kind::End;
  base::Bytes buffer;
  std::size_t offset = 0;
};

using MuxItemQueue = asio::experimental::concurrent_channel<void(asio::error_code, MuxItem)>;
// nullopt marks the end, queued behind anything still undelivered.
using MuxControlQueue = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<base::Bytes>)>;
using MuxAcceptQueue = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<MuxStream>)>;

// Closes a queue so that nobody stays blocked on it. Asio's close() wakes
// only waiting receivers: a sender blocked on a full queue would wait
// forever. Cancelling first fails those senders; draining takes in any that
// blocked since (their items are dropped); after close() sends fail at once.
template <typename Queue>
void close_queue(Queue& queue) {
  queue.cancel();
  while (queue.try_receive([](auto&&...) {})) {
  }
  queue.close();
}

// Takes up to `n` from a byte counter without going below 0; returns what was taken.
std::uint64_t take_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t n);
// Adds `n` unless the result would exceed `limit`.
bool add_bytes(std::atomic<std::uint64_t>& counter, std::uint64_t n, std::uint64_t limit);

struct MuxStreamSlot {
  MuxStreamSlot(const asio::any_io_executor& ex, std::uint32_t stream_id, bool with_windows)
      : id(stream_id),
        windowed(with_windows),
        queue(ex, with_windows ? kMuxWindowedStreamQueue : kMuxStreamQueue),
        credit_signal(ex, 1),
        room(std::make_shared<MuxSignal>(ex, 1)) {}
  const std::uint32_t id;
  // Fixed when the stream is made: both ends decide it before the first OPEN.
  const bool windowed;
  MuxItemQueue queue;
  std::atomic<std::uint64_t> buffered{0};

  // Windowed streams only. Receiving: what the peer may still send (lowered
  // by the dispatcher, raised by grants), and the reader's own count of
  // granted minus read bytes. Sending: the credit left, and the wake-up of a
  // writer waiting for more (closed when the stream or connection ends).
  std::atomic<std::uint64_t> peer_credit{kMuxInitialWindow};
  std::uint64_t promised = kMuxInitialWindow;
  std::atomic<std::uint64_t> send_credit{kMuxInitialWindow};
  MuxSignal credit_signal;
  // Wakes the stream's writer when its outbound lane has room again.
  std::shared_ptr<MuxSignal> room;
};

struct MuxShared {
  MuxShared(const asio::any_io_executor& ex, MuxRole r, std::size_t limit, std::uint32_t first_id)
      : executor(ex),
        role(r),
        stream_limit(limit),
        next_id(first_id),
        outbound(ex),
        control_room(std::make_shared<MuxSignal>(ex, 1)),
        control(ex, kMuxControlQueue),
        accepts(ex, kMuxAcceptQueue) {}

  asio::any_io_executor executor;
  const MuxRole role;
  const std::size_t stream_limit;

  std::mutex table_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStreamSlot>> table;

  std::atomic<std::size_t> open_count{0};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> alive{true};
  // Per-stream credit in use on this connection; set before the first stream.
  std::atomic<bool> windows{false};
  // The server role switches windows on when the client's Caps offer them.
  bool windows_offered = false;
  // The same for the native UDP probe answers.
  std::atomic<bool> udp_probe{false};
  bool udp_probe_offered = false;
  // What a receiving stream's window grows to, from the connection's round trip.
  std::atomic<std::uint64_t> window_target{kMuxLargestWindow};
  // Sum of the windowed streams' `promised` bytes.
  std::atomic<std::uint64_t> window_committed{0};

  std::mutex id_mutex;
  std::uint32_t next_id;
  // Set when the last id is handed out; read without the lock by the pool.
  std::atomic<bool> ids_exhausted{false};

  MuxOutbound outbound;
  // Wakes a stream-0 sender waiting for room.
  std::shared_ptr<MuxSignal> control_room;
  MuxControlQueue control;
  MuxAcceptQueue accepts;
  // Streams the peer opens need a handle that keeps the connection's owner alive.
  std::weak_ptr<MuxOwner> owner;

  std::mutex end_mutex;
  std::optional<MuxError> end_error;

  // Claims a slot of the stream limit; false when the limit is reached.
  bool claim_slot();
  void release_slot() { open_count.fetch_sub(1, std::memory_order_acq_rel); }
  // Registers a new stream; nullptr when the id is already in use.
  std::shared_ptr<MuxStreamSlot> insert_stream(std::uint32_t id);
  std::shared_ptr<MuxStreamSlot> find_stream(std::uint32_t id);
  void remove_stream(std::uint32_t id);
};

}  // namespace vorn::cloak
