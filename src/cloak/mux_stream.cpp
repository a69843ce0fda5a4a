#include "cloak/mux_stream.hpp"

#include <algorithm>
#include <cstring>

#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/use_tuple.hpp"
#include "cloak/buffer_recycler.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/mux_frame.hpp"
#include "cloak/mux_shared.hpp"
#include "cloak/mux_window.hpp"

namespace vorn::cloak {
namespace {

using base::use_tuple;
using namespace asio::experimental::awaitable_operators;
// The largest payload that still fits one cloak record with its header.
constexpr std::size_t kMaxStreamFrame = 65535 - kMuxHeaderSize;

// Data waits while the stream's outbound lane is full; the frame is only
// moved from when it is taken.
asio::awaitable<bool> queue_data(MuxShared& shared, MuxStreamSlot& slot, base::Bytes payload) {
  for (;;) {
    MuxCommand command{slot.id, MuxFlags::DATA, std::move(payload)};
    const auto put = shared.outbound.put_data(command, slot.room);
    if (put == MuxOutbound::Put::Queued) co_return true;
    if (put == MuxOutbound::Put::Closed) co_return false;
    payload = std::move(command.payload);
    auto [ec, woken] = co_await slot.room->async_receive(use_tuple);
    (void)woken;
    if (ec) co_return false;
  }
}

}  // namespace

MuxChunk::~MuxChunk() { recycle_buffer(std::move(buffer_)); }

MuxStream::MuxStream(std::shared_ptr<MuxOwner> owner, std::shared_ptr<MuxStreamSlot> slot, std::uint32_t id)
    : owner_(std::move(owner)), slot_(std::move(slot)), id_(id) {}

MuxStream::MuxStream(MuxStream&& other) noexcept
    : owner_(std::move(other.owner_)),
      slot_(std::move(other.slot_)),
      tally_(std::move(other.tally_)),
      id_(other.id_),
      write_closed_(other.write_closed_),
      final_sent_(other.final_sent_),
      read_ended_(other.read_ended_),
      lost_(other.lost_) {}

MuxStream& MuxStream::operator=(MuxStream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    slot_ = std::move(other.slot_);
    tally_ = std::move(other.tally_);
    id_ = other.id_;
    write_closed_ = other.write_closed_;
    final_sent_ = other.final_sent_;
    read_ended_ = other.read_ended_;
    lost_ = other.lost_;
  }
  return *this;
}

MuxStream::~MuxStream() { release(); }

bool MuxStream::connection_alive() const { return owner_ && owner_->shared().alive.load(std::memory_order_acquire); }

asio::any_io_executor MuxStream::connection_executor() const {
  return owner_ ? owner_->shared().executor : asio::any_io_executor();
}

std::size_t MuxStream::connection_streams() const {
  return owner_ ? owner_->shared().open_count.load(std::memory_order_acquire) : 0;
}

void MuxStream::release() {
  if (!owner_) return;
  MuxShared& shared = owner_->shared();
  if (!final_sent_) {
    final_sent_ = true;
    // Never waits, and never lost (that would leave the peer relaying for
    // nobody): it follows the stream's queued data in its lane.
    shared.outbound.put(MuxCommand{id_, MuxFlags::RST, {}});
  }
  shared.remove_stream(id_);
  if (slot_->windowed) {
    close_queue(slot_->credit_signal);
    take_bytes(shared.window_committed, slot_->promised);
    slot_->promised = 0;
  }
  // Closing wakes a dispatcher waiting for room in this queue; it then drops
  // the chunk. Whatever was still buffered no longer counts against the connection.
  close_queue(slot_->queue);
  take_bytes(shared.buffered, slot_->buffered.exchange(0, std::memory_order_acq_rel));
  shared.release_slot();
  slot_.reset();
  owner_.reset();
}

MuxRead MuxStream::take(MuxItem item) {
  switch (item.kind) {
    case MuxItem::Kind::Data: {
      MuxChunk chunk(std::move(item.buffer), item.offset);
      take_bytes(owner_->shared().buffered, take_bytes(slot_->buffered, chunk.size()));
      if (slot_->windowed) credit_after_read(owner_->shared(), slot_, chunk.size());
      if (tally_) tally_->add_received(chunk.size());
      return MuxRead::data(std::move(chunk));
    }
    case MuxItem::Kind::End: read_ended_ = true; return MuxRead::end();
    case MuxItem::Kind::Lost:
      read_ended_ = true;
      lost_ = true;
      return MuxRead::end();
    case MuxItem::Kind::Reset: read_ended_ = true; break;
  }
  return MuxRead::reset(MuxError::io(IoError{IoErrorKind::ConnectionReset, "stream reset by peer"}));
}

asio::awaitable<MuxRead> MuxStream::read() {
  if (!slot_ || read_ended_) co_return MuxRead::end();
  auto [ec, item] = co_await slot_->queue.async_receive(use_tuple);
  if (ec) {
    read_ended_ = true;
    co_return MuxRead::end();
  }
  co_return take(std::move(item));
}

std::optional<MuxRead> MuxStream::try_read() {
  if (!slot_ || read_ended_) return MuxRead::end();
  std::optional<MuxItem> taken;
  bool closed = false;
  slot_->queue.try_receive([&](asio::error_code ec, MuxItem item) {
    if (ec) closed = true;
    else taken.emplace(std::move(item));
  });
  if (closed) {
    read_ended_ = true;
    return MuxRead::end();
  }
  if (!taken) return std::nullopt;
  return take(std::move(*taken));
}

void MuxStream::gather_queued(std::vector<MuxChunk>& chunks, std::size_t& bytes, std::optional<MuxRead>& held) {
  constexpr std::size_t kGatherChunks = 16;
  constexpr std::size_t kGatherBytes = 256 * 1024;
  while (chunks.size() < kGatherChunks && bytes < kGatherBytes) {
    auto more = try_read();
    if (!more) return;
    if (!more->is_data()) {
      held = std::move(more);
      return;
    }
    bytes += more->chunk().size();
    chunks.push_back(std::move(more->chunk()));
  }
}

namespace {

// Receives into `out` so that an item taken just as the timer fired is
// still seen by the caller.
asio::awaitable<void> receive_into(MuxItemQueue& queue, std::optional<std::tuple<asio::error_code, MuxItem>>& out) {
  auto received = co_await queue.async_receive(use_tuple);
  out.emplace(std::move(received));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration limit, bool& expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(use_tuple);
  expired = !ec;
}

}  // namespace

asio::awaitable<std::optional<MuxRead>> MuxStream::read_within(std::chrono::steady_clock::duration limit) {
  if (!slot_ || read_ended_) co_return MuxRead::end();
  std::optional<std::tuple<asio::error_code, MuxItem>> received;
  bool expired = false;
  co_await (receive_into(slot_->queue, received) || sleep_for(limit, expired));
  if (!received) co_return std::nullopt;
  auto& [ec, item] = *received;
  // A receive cut short by the timer has taken nothing off the queue.
  if (ec && expired) co_return std::nullopt;
  if (ec) {
    read_ended_ = true;
    co_return MuxRead::end();
  }
  co_return take(std::move(item));
}

namespace {

// Writes up to this size go out whole, in one frame: a datagram frame on a
// UDP association stream must not be cut in two. The receiver never leaves
// the credit of a drained stream at this or below (it tops up from half the
// initial window), so such a write never waits for good.
constexpr std::size_t kWholeWrite = kMuxInitialWindow / 2;

// Takes exactly `n` of the credit, or nothing.
bool take_exact(std::atomic<std::uint64_t>& credit, std::uint64_t n) {
  std::uint64_t cur = credit.load(std::memory_order_acquire);
  do {
    if (cur < n) return false;
  } while (!credit.compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

asio::awaitable<bool> wait_for_credit(MuxStreamSlot& slot) {
  auto [ec, woken] = co_await slot.credit_signal.async_receive(use_tuple);
  (void)woken;
  co_return !ec;
}

// Waits for the peer's credit and sends what it allows; a larger write is
// split where the credit runs short. A reset or the connection's end wakes
// the wait with an error.
asio::awaitable<bool> write_windowed(MuxShared& shared, MuxStreamSlot& slot, base::Bytes data) {
  if (data.size() <= kWholeWrite) {
    while (!take_exact(slot.send_credit, data.size())) {
      if (!co_await wait_for_credit(slot)) co_return false;
    }
    co_return co_await queue_data(shared, slot, std::move(data));
  }
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t want = std::min(kMaxStreamFrame, data.size() - at);
    const auto got = static_cast<std::size_t>(take_bytes(slot.send_credit, want));
    if (got == 0) {
      if (!co_await wait_for_credit(slot)) co_return false;
      continue;
    }
    if (at == 0 && got == data.size()) co_return co_await queue_data(shared, slot, std::move(data));
    base::Bytes part = take_buffer(got);
    std::memcpy(part.data(), data.data() + at, got);
    if (!co_await queue_data(shared, slot, std::move(part))) co_return false;
    at += got;
  }
  recycle_buffer(std::move(data));
  co_return true;
}

}  // namespace

asio::awaitable<base::Status<MuxError>> MuxStream::write(base::Bytes data) {
  if (!owner_ || write_closed_) co_return base::fail(MuxError::closed());
  if (data.empty()) co_return base::Unit{};
  if (tally_) tally_->add_sent(data.size());
  MuxShared& shared = owner_->shared();
  if (slot_->windowed) {
    if (!co_await write_windowed(shared, *slot_, std::move(data))) co_return base::fail(MuxError::closed());
    co_return base::Unit{};
  }
  if (data.size() <= kMaxStreamFrame) {
    if (!co_await queue_data(shared, *slot_, std::move(data))) co_return base::fail(MuxError::closed());
    co_return base::Unit{};
  }
  // Oversized writes are split rather than left to fail the whole connection.
  for (std::size_t at = 0; at < data.size(); at += kMaxStreamFrame) {
    const std::size_t n = std::min(kMaxStreamFrame, data.size() - at);
    base::Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!co_await queue_data(shared, *slot_, std::move(part))) co_return base::fail(MuxError::closed());
  }
  co_return base::Unit{};
}

asio::awaitable<base::Status<MuxError>> MuxStream::write(base::ByteSpan data) {
  base::Bytes copy = take_buffer(data.size());
  if (!data.empty()) std::memcpy(copy.data(), data.data(), data.size());
  co_return co_await write(std::move(copy));
}

void MuxStream::reset() {
  final_sent_ = false;
  release();
}

asio::awaitable<bool> MuxStream::wait_peer_gone() {
  if (!slot_ || lost_) co_return true;
  for (;;) {
    auto [ec, item] = co_await slot_->queue.async_receive(use_tuple);
    if (ec) co_return false;
    if (item.kind == MuxItem::Kind::Reset || item.kind == MuxItem::Kind::Lost) {
      (void)take(std::move(item));
      co_return true;
    }
    (void)take(std::move(item));  // data past a FIN: dropped, its bytes given back
  }
}

asio::awaitable<base::Status<MuxError>> MuxStream::shutdown_write() {
  if (!owner_) co_return base::fail(MuxError::closed());
  if (write_closed_) co_return base::Unit{};
  write_closed_ = true;
  final_sent_ = true;
  if (!owner_->shared().outbound.put(MuxCommand{id_, MuxFlags::FIN, {}})) co_return base::fail(MuxError::closed());
  co_return base::Unit{};
}

}  // namespace vorn::cloak
