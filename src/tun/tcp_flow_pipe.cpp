#include "tun/tcp_flow_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tun/vector_queue.hpp"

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
  std::unique_lock lock(mu_);
  if (in_bytes_ == 0) {
    if (!in_ended_) return ReadResult::Empty;
    return flow_reset_ ? ReadResult::Reset : ReadResult::End;
  }
  for (std::span<std::uint8_t> buffer : buffers) {
    std::uint8_t* dst = buffer.data();
    std::size_t room = buffer.size();
    while (room > 0 && in_bytes_ > 0) {
      base::Bytes& chunk = in_[in_head_];
      const std::size_t take = std::min(room, chunk.size() - in_offset_);
      std::memcpy(dst, chunk.data() + in_offset_, take);
      dst += take;
      room -= take;
      n += take;
      in_offset_ += take;
      in_bytes_ -= take;
      if (in_offset_ == chunk.size()) {
        base::Bytes().swap(chunk);
        in_offset_ = 0;
        ++in_head_;
      }
    }
    if (in_bytes_ == 0) break;
  }
  compact_queue(in_, in_head_);
  return ReadResult::Data;
}

TcpFlowPipe::WriteResult TcpFlowPipe::write(std::span<const base::ByteSpan> parts) {
  std::size_t total = 0;
  for (base::ByteSpan part : parts) total += part.size();
  {
    std::lock_guard lock(mu_);
    if (flow_ended_ || closing_ != Closing::Open) return WriteResult::Broken;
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
    in_head_ = in_offset_ = in_bytes_ = 0;
    readable_ = nullptr;
    writable_ = nullptr;
    if (closing_ == Closing::Open) {
      closing_ = Closing::Shutdown;
      changed = true;
    }
  }
  if (changed) wake_stack();
}

void TcpFlowPipe::set_waiters(std::function<void()> readable, std::function<void()> writable) {
  std::lock_guard lock(mu_);
  readable_ = std::move(readable);
  writable_ = std::move(writable);
}

std::size_t TcpFlowPipe::deliver(base::ByteSpan bytes) {
  std::function<void()> waiter;
  std::size_t take = 0;
  {
    std::lock_guard lock(mu_);
    if (client_gone_) return bytes.size();
    if (in_ended_) return 0;
    take = std::min(bytes.size(), to_client_limit_ - std::min(to_client_limit_, in_bytes_));
    if (take == 0) return 0;
    if (in_.size() > in_head_ && in_.back().size() + take <= kCoalesceLimit) {
      in_.back().insert(in_.back().end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    } else {
      base::Bytes chunk;
      chunk.reserve(std::max(take, take < kCoalesceLimit / 4 ? kCoalesceLimit / 4 : take));
      chunk.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      in_.push_back(std::move(chunk));
    }
    const bool was_empty = in_bytes_ == 0;
    in_bytes_ += take;
    in_high_ = std::max(in_high_, in_bytes_);
    if (was_empty) waiter = readable_;
  }
  if (waiter) waiter();
  return take;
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
    out_bytes_ -= std::min(out_bytes_, n);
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
  out.swap(entries_);
  entries_.clear();
}

void TcpWakeups::set_notify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

}  // namespace vorn::tun
