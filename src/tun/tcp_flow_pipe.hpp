// The meeting point of one TCP flow of the stack and the client that serves
// it: the bytes the application sent, on their way to the client, and the
// client's bytes on their way to the application. The stack's side runs on
// the ingress loop; the client's side on the client's own strand; a short
// lock between them, never held across I/O.
//
// Both directions are bounded. Towards the client, the flow offers the
// application a window no larger than the room below `to_client_limit`
// unread bytes (plus the rounding of a scaled window), so what it takes
// always fits. From the client, a write is refused
// (Full) while `from_client_limit` bytes wait to be segmented, so a stalled
// application pushes back on the client instead of on memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "tun/chunk_queue.hpp"
#include "tun/four_tuple.hpp"

namespace vorn::tun {

class TcpWakeups;

class TcpFlowPipe {
 public:
  TcpFlowPipe(FourTuple tuple, std::uint64_t serial, std::size_t to_client_limit, std::size_t from_client_limit,
              std::shared_ptr<TcpWakeups> wakeups);

  const FourTuple& tuple() const { return tuple_; }
  std::uint64_t serial() const { return serial_; }
  std::size_t to_client_limit() const { return to_client_limit_; }

  // ---- the client's side ----
  // Reset: the application reset the connection (the stream ends with an
  // abort, not a FIN), after the bytes queued before it.
  enum class ReadResult { Data, End, Reset, Empty };
  // Fills the buffers in order from the queued bytes, across chunks.
  ReadResult read(std::span<const std::span<std::uint8_t>> buffers, std::size_t& n);
  enum class WriteResult { Written, Full, Broken };
  // All the bytes as one chunk, or none.
  WriteResult write(std::span<const base::ByteSpan> parts);
  // FIN after what was written.
  void shutdown_send();
  // RST instead of FIN; what was queued is dropped.
  void abort();
  // The stream is gone: FIN after what was written; later bytes from the
  // application are acknowledged and dropped.
  void release_client();
  // Called (outside the lock) when a read or a write may now go on.
  void set_waiters(std::function<void()> readable, std::function<void()> writable);

  // ---- the stack's side ----
  // Queues the bytes for the client (drops them once it is gone); the flow
  // keeps within the room it offered.
  void deliver(base::ByteSpan bytes);
  // Bytes the client may still be given before the limit.
  std::size_t room() const;
  // Wakes the stack once a read leaves at least `room` bytes of room (0:
  // never).
  void wake_at_room(std::size_t room);
  // The client reads end-of-stream after what is queued.
  void end_input();
  // The flow is gone: reads end after what is queued, writes fail.
  void end_flow();
  // end_flow for the application's RST: reads end with Reset instead.
  void reset_flow();
  enum class Closing { Open, Shutdown, Abort };
  // The client's chunks, moved into `out` (appended), and how the client
  // stood when they were taken: a Shutdown seen here follows every chunk it
  // covers, where one read later may follow chunks still in the pipe.
  Closing take_chunks(std::vector<base::Bytes>& out);
  // Bytes of taken chunks that became segments; frees room for writes.
  void segmented(std::size_t n);
  Closing closing() const;
  bool client_gone() const;
  // The flow ended with the application's RST.
  bool reset_by_application() const;

  // Counted for tests and the benchmark: the most unread bytes ever queued
  // towards the client and the most bytes ever waiting from it.
  std::size_t to_client_high_water() const;
  std::size_t from_client_high_water() const;

  // Set by the stack while a wake-up for this pipe is queued.
  std::atomic<bool> wake_queued{false};

 private:
  void end_flow(bool by_reset);
  std::size_t room_locked() const;
  void wake_stack();
  void notify(const std::function<void()>& waiter);

  const FourTuple tuple_;
  const std::uint64_t serial_;
  const std::size_t to_client_limit_;
  const std::size_t from_client_limit_;
  const std::shared_ptr<TcpWakeups> wakeups_;

  mutable std::mutex mu_;
  ChunkQueue in_;  // towards the client
  bool in_ended_ = false;
  std::size_t wake_at_room_ = 0;
  // From the client: chunks not yet taken, and bytes taken but not segmented.
  std::vector<base::Bytes> out_;
  std::size_t out_bytes_ = 0;
  Closing closing_ = Closing::Open;
  bool client_gone_ = false;
  bool flow_ended_ = false;
  bool flow_reset_ = false;
  std::size_t in_high_ = 0;
  std::size_t out_high_ = 0;
  std::function<void()> readable_;
  std::function<void()> writable_;
};

// Pipes whose client side moved since the stack last looked; the stack
// drains it on the ingress loop. `notify` (set by whoever runs the stack)
// is called when the list goes from empty to not empty.
class TcpWakeups {
 public:
  struct Entry {
    FourTuple tuple;
    std::uint64_t serial;
  };
  void push(TcpFlowPipe& pipe);
  void take(std::vector<Entry>& out);
  void set_notify(std::function<void()> notify);

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::function<void()> notify_;
};

}  // namespace vorn::tun
