/*
 * Carries bytes between a client and the stack through two bounded queues under one mutex.
 * Operations change the state under the lock, copy any callback they must run, and call it after
 * unlocking, so a callback may call back into the pipe. When the client does something the stack
 * must act on, wake_stack() queues the pipe's tuple and serial in TcpWakeups. The stack then
 * collects chunks with take_chunks() and reports what it has sent on through segmented(); until
 * then those bytes still count against the client's limit.
 */
#include "tun/tcp_flow_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vorn::tun {
namespace {

// Small deliveries are appended to the last chunk up to this size, so a
// stream of small segments does not cost one allocation each.
constexpr std::size_t kCoalesceLimit = 16384;

}  // namespace

TcpFlowPipe::TcpFlowPipe(FourTuple tuple, std::uint64_t serial, std::size_t to_client_limit,
                         std::size_t from_client_limit, std::shared_ptr<TcpWakeups> wakeups)
    : tuple_(tuple),
      serial_(serial),
      to_client_limit_(to_client_limit),
      from_client_limit_(from_client_limit),
      wakeups_(std::move(wakeups)) {}

TcpFlowPipe::ReadResult TcpFlowPipe::read(std::span<const std::span<std::uint8_t>> buffers, std::size_t& n) {
  n = 0;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Queued bytes come first: End or Reset is reported only once the queue is drained, Empty only
    // while more may still arrive.
    if (in_.empty()) {
      if (!in_ended_) return ReadResult::Empty;
      return flow_reset_ ? ReadResult::Reset : ReadResult::End;
    }
    for (std::span<std::uint8_t> buffer : buffers) {
      n += in_.read(buffer);
      if (in_.empty()) break;
    }
    // One request gives one wake-up, so the threshold is cleared as it is met. With a limit of
    // 262144 and a request for 65536, the read that brings the queue down to 196608 bytes triggers
    // it.
    if (wake_at_room_ != 0 && room_locked() >= wake_at_room_) {
      wake_at_room_ = 0;
      wake = true;
    }
  }
  // The flow had offered a small window: the reopened one goes out now.
  if (wake) wake_stack();
  return ReadResult::Data;
}

TcpFlowPipe::WriteResult TcpFlowPipe::write(std::span<const base::ByteSpan> parts) {
  std::size_t total = 0;
  for (base::ByteSpan part : parts) total += part.size();
  {
    std::lock_guard lock(mu_);
    if (flow_ended_ || closing_ != Closing::Open) return WriteResult::Broken;
    // The limit is tested before the new bytes are counted, so one write may overshoot it: with
    // 1048575 of 1048576 bytes waiting, a write of 4096 is taken whole and leaves 1052671.
    if (out_bytes_ >= from_client_limit_) return WriteResult::Full;
    if (total == 0) return WriteResult::Written;
    base::Bytes chunk;
    chunk.reserve(total);
    for (base::ByteSpan part : parts) chunk.insert(chunk.end(), part.begin(), part.end());
    out_.push_back(std::move(chunk));
    out_bytes_ += total;
    out_high_ = std::max(out_high_, out_bytes_);
  }
  wake_stack();
  return WriteResult::Written;
}

void TcpFlowPipe::shutdown_send() {
  {
    std::lock_guard lock(mu_);
    if (closing_ != Closing::Open) return;
    closing_ = Closing::Shutdown;
  }
  wake_stack();
}

void TcpFlowPipe::abort() {
  {
    std::lock_guard lock(mu_);
    client_gone_ = true;
    // An earlier Shutdown is still raised to Abort; only a repeated abort stops here.
    if (closing_ == Closing::Abort) return;
    closing_ = Closing::Abort;
    out_.clear();
    out_bytes_ = 0;
  }
  wake_stack();
}

void TcpFlowPipe::release_client() {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    client_gone_ = true;
    in_.clear();
    readable_ = nullptr;
    writable_ = nullptr;
    // A Shutdown or Abort already asked for stands and needs no second wake-up.
    if (closing_ == Closing::Open) {
      closing_ = Closing::Shutdown;
      changed = true;
    }
  }
  if (changed) wake_stack();
}

void TcpFlowPipe::set_waiters(std::function<void()> readable, std::function<void()> writable) {
  // Waiters are copied under the lock and run outside it, so an old one may still run after it has
  // been replaced here.
  std::lock_guard lock(mu_);
  readable_ = std::move(readable);
  writable_ = std::move(writable);
}

void TcpFlowPipe::deliver(base::ByteSpan bytes) {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mu_);
    if (client_gone_ || in_ended_ || bytes.empty()) return;
    base::Bytes* last = in_.back();
    if (last && last->size() + bytes.size() <= kCoalesceLimit) {
      last->insert(last->end(), bytes.begin(), bytes.end());
      in_.grew(bytes.size());
    } else {
      base::Bytes chunk;
      // At least 4096 bytes are reserved, so the next small segments can be appended without
      // reallocating.
      chunk.reserve(std::max(bytes.size(), kCoalesceLimit / 4));
      chunk.assign(bytes.begin(), bytes.end());
      in_.push(std::move(chunk));
    }
    // The sizes match only if the queue was empty before. A first 1460 bytes wake the reader; 1460
    // more make 2920 and do not.
    if (in_.size() == bytes.size()) waiter = readable_;
    in_high_ = std::max(in_high_, in_.size());
  }
  if (waiter) waiter();
}

std::size_t TcpFlowPipe::room() const {
  std::lock_guard lock(mu_);
  return room_locked();
}

std::size_t TcpFlowPipe::room_locked() const {
  // A client that is gone takes everything (it is acknowledged and dropped).
  if (client_gone_) return to_client_limit_;
  // The clamp keeps the unsigned subtraction from wrapping if more than the limit is queued.
  return to_client_limit_ - std::min(to_client_limit_, in_.size());
}

void TcpFlowPipe::wake_at_room(std::size_t room) {
  std::lock_guard lock(mu_);
  wake_at_room_ = room;
}

void TcpFlowPipe::end_input() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mu_);
    if (in_ended_) return;
    in_ended_ = true;
    waiter = readable_;
  }
  if (waiter) waiter();
}

void TcpFlowPipe::end_flow() { end_flow(false); }

void TcpFlowPipe::reset_flow() { end_flow(true); }

void TcpFlowPipe::end_flow(bool by_reset) {
  std::function<void()> on_read;
  std::function<void()> on_write;
  {
    std::lock_guard lock(mu_);
    // The first ending wins: a reset after a plain end changes nothing. Bytes in `in_` stay
    // readable.
    if (flow_ended_) return;
    flow_ended_ = true;
    flow_reset_ = by_reset;
    in_ended_ = true;
    out_.clear();
    out_bytes_ = 0;
    on_read = readable_;
    on_write = writable_;
  }
  if (on_read) on_read();
  if (on_write) on_write();
}

TcpFlowPipe::Closing TcpFlowPipe::take_chunks(std::vector<base::Bytes>& out) {
  std::lock_guard lock(mu_);
  for (auto& chunk : out_) out.push_back(std::move(chunk));
  out_.clear();
  return closing_;
}

void TcpFlowPipe::segmented(std::size_t n) {
  std::function<void()> waiter;
  {
    std::lock_guard lock(mu_);
    const bool was_full = out_bytes_ >= from_client_limit_;
    // abort() or end_flow() may have zeroed the count while the stack still held taken chunks, so
    // the subtraction is clamped.
    out_bytes_ -= std::min(out_bytes_, n);
    // Only the step from full to not full wakes the writer, since writes are refused only when
    // full.
    if (was_full && out_bytes_ < from_client_limit_) waiter = writable_;
  }
  if (waiter) waiter();
}

TcpFlowPipe::Closing TcpFlowPipe::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool TcpFlowPipe::client_gone() const {
  std::lock_guard lock(mu_);
  return client_gone_;
}

bool TcpFlowPipe::reset_by_application() const {
  std::lock_guard lock(mu_);
  return flow_reset_;
}

std::size_t TcpFlowPipe::to_client_high_water() const {
  std::lock_guard lock(mu_);
  return in_high_;
}

std::size_t TcpFlowPipe::from_client_high_water() const {
  std::lock_guard lock(mu_);
  return out_high_;
}

void TcpFlowPipe::wake_stack() {
  // Client operations before the stack's next turn share one entry; on_wakeups() clears the flag.
  if (wake_queued.exchange(true)) return;
  wakeups_->push(*this);
}

void TcpWakeups::push(TcpFlowPipe& pipe) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (entries_.empty()) notify = notify_;
    entries_.push_back(Entry{pipe.tuple(), pipe.serial()});
  }
  if (notify) notify();
}

void TcpWakeups::take(std::vector<Entry>& out) {
  std::lock_guard lock(mu_);
  // The swap leaves the caller's old buffer here for reuse; whatever it held is discarded.
  out.swap(entries_);
  entries_.clear();
}

void TcpWakeups::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

}  // namespace vorn::tun
