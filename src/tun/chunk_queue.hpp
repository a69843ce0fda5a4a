// A byte queue kept as the chunks it was given: bytes leave from the front
// (possibly part of a chunk), chunks join at the back, and a piece can be
// looked up at any offset without copying. Taken chunks are dropped from a
// vector once they are most of it, so pushing stays cheap and memory does
// not grow with everything ever queued.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "base/bytes.hpp"

namespace vorn::tun {

class ChunkQueue {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(base::Bytes chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  // The last chunk, to append small deliveries to; null when empty.
  base::Bytes* back() { return head_ < chunks_.size() ? &chunks_.back() : nullptr; }
  // After bytes were appended to back().
  void grew(std::size_t n) { size_ += n; }

  // The bytes at `offset` from the front, up to the end of their chunk.
  base::ByteSpan piece_at(std::size_t offset) const {
    if (offset >= size_) return {};
    std::size_t index = head_;
    std::size_t start = 0;  // of chunk `index`, from the front
    if (cursor_index_ >= head_ && cursor_index_ < chunks_.size() && cursor_start_ <= offset) {
      index = cursor_index_;
      start = cursor_start_;
    }
    for (;;) {
      const std::size_t skip = index == head_ ? offset_ : 0;
      const std::size_t length = chunks_[index].size() - skip;
      if (offset < start + length) {
        cursor_index_ = index;
        cursor_start_ = start;
        const std::size_t at = skip + (offset - start);
        return base::ByteSpan(chunks_[index]).subspan(at);
      }
      start += length;
      ++index;
    }
  }

  // Drops `n` bytes (at most size()) from the front.
  void consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    cursor_index_ = kNoCursor;
    while (n > 0) {
      base::Bytes& chunk = chunks_[head_];
      const std::size_t take = std::min(n, chunk.size() - offset_);
      offset_ += take;
      n -= take;
      if (offset_ == chunk.size()) pop_front_chunk();
    }
    compact();
  }

  // Copies up to out.size() bytes from the front and drops them.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    while (n < out.size() && size_ > 0) {
      base::Bytes& chunk = chunks_[head_];
      const std::size_t take = std::min(out.size() - n, chunk.size() - offset_);
      std::memcpy(out.data() + n, chunk.data() + offset_, take);
      n += take;
      offset_ += take;
      size_ -= take;
      if (offset_ == chunk.size()) pop_front_chunk();
    }
    cursor_index_ = kNoCursor;
    compact();
    return n;
  }

  void clear() {
    std::vector<base::Bytes>().swap(chunks_);
    head_ = offset_ = size_ = 0;
    cursor_index_ = kNoCursor;
  }

 private:
  static constexpr std::size_t kNoCursor = static_cast<std::size_t>(-1);

  void pop_front_chunk() {
    base::Bytes().swap(chunks_[head_]);
    ++head_;
    offset_ = 0;
  }
  void compact() {
    if (head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= chunks_.size()) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  std::vector<base::Bytes> chunks_;
  std::size_t head_ = 0;
  std::size_t offset_ = 0;  // into chunks_[head_]
  std::size_t size_ = 0;
  mutable std::size_t cursor_index_ = kNoCursor;
  mutable std::size_t cursor_start_ = 0;
};

}  // namespace vorn::tun
