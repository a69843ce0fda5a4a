// ByteReader / ByteWriter: the bounds-checked cursor pair every codec uses.
// A reader never reads past its input: each get_* returns false (and leaves
// the cursor where it was) when too few bytes remain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::base {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  bool get_u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool get_u16be(std::uint16_t& out) { return get_be(out); }
  // 24 bits, as TLS handshake lengths are.
  bool get_u24be(std::uint32_t& out) {
    if (remaining() < 3) return false;
    out = std::uint32_t{data_[pos_]} << 16 | std::uint32_t{data_[pos_ + 1]} << 8 | data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool get_u32be(std::uint32_t& out) { return get_be(out); }
  bool get_u64be(std::uint64_t& out) { return get_be(out); }
  bool get_u16le(std::uint16_t& out) { return get_le(out); }
  bool get_u32le(std::uint32_t& out) { return get_le(out); }
  bool get_u64le(std::uint64_t& out) { return get_le(out); }

  // A view of the next n bytes; the view lives as long as the input.
  bool get_bytes(std::size_t n, ByteSpan& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool copy_bytes(std::span<std::uint8_t> out) {
    if (remaining() < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // A sub-reader over the next n bytes, whose length came from an
  // n-byte-wide length prefix read first (u8 or u16be).
  bool get_u8_prefixed(ByteReader& out) {
    std::size_t save = pos_;
    std::uint8_t n = 0;
    ByteSpan body;
    if (!get_u8(n) || !get_bytes(n, body)) {
      pos_ = save;
      return false;
    }
    out = ByteReader(body);
    return true;
  }
  bool get_u16_prefixed(ByteReader& out) {
    std::size_t save = pos_;
    std::uint16_t n = 0;
    ByteSpan body;
    if (!get_u16be(n) || !get_bytes(n, body)) {
      pos_ = save;
      return false;
    }
    out = ByteReader(body);
    return true;
  }

 private:
  template <typename U>
  bool get_be(U& out) {
    if (remaining() < sizeof(U)) return false;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(U);
    out = v;
    return true;
  }
  template <typename U>
  bool get_le(U& out) {
    if (remaining() < sizeof(U)) return false;
    U v = 0;
    for (std::size_t i = sizeof(U); i-- > 0;) v = static_cast<U>((v << 8) | data_[pos_ + i]);
    pos_ += sizeof(U);
    out = v;
    return true;
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Appends to a caller-owned buffer so hot paths can reuse one allocation.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(&out) {}

  std::size_t size() const { return out_->size(); }
  Bytes& buffer() { return *out_; }

  void put_u8(std::uint8_t v) { out_->push_back(v); }
  void put_u16be(std::uint16_t v) { put_be(v); }
  // The low 24 bits of v.
  void put_u24be(std::uint32_t v) {
    put_u8(static_cast<std::uint8_t>(v >> 16));
    put_be(static_cast<std::uint16_t>(v));
  }
  void put_u32be(std::uint32_t v) { put_be(v); }
  void put_u64be(std::uint64_t v) { put_be(v); }
  void put_u16le(std::uint16_t v) { put_le(v); }
  void put_u32le(std::uint32_t v) { put_le(v); }
  void put_u64le(std::uint64_t v) { put_le(v); }
  void put_bytes(ByteSpan b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void put_bytes(std::string_view s) { out_->insert(out_->end(), s.begin(), s.end()); }
  void put_zeros(std::size_t n) { out_->resize(out_->size() + n, 0); }

  // Reserve a big-endian length field of `width` bytes (1, 2 or 3) and
  // return its offset; fill it later with patch_length once the body is written.
  std::size_t begin_length(std::size_t width) {
    std::size_t at = out_->size();
    put_zeros(width);
    return at;
  }
  // Writes the number of bytes after the field; false if it does not fit.
  bool patch_length(std::size_t at, std::size_t width) {
    std::size_t len = out_->size() - at - width;
    if (width < sizeof(std::size_t) && len >> (8 * width) != 0) return false;
    for (std::size_t i = 0; i < width; ++i) (*out_)[at + i] = static_cast<std::uint8_t>(len >> (8 * (width - 1 - i)));
    return true;
  }
  void patch_u16be(std::size_t at, std::uint16_t v) {
    (*out_)[at] = static_cast<std::uint8_t>(v >> 8);
    (*out_)[at + 1] = static_cast<std::uint8_t>(v);
  }

 private:
  template <typename U>
  void put_be(U v) {
    for (std::size_t i = sizeof(U); i-- > 0;) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  template <typename U>
  void put_le(U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes* out_;
};

}  // namespace vorn::base
