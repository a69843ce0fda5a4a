// Key material that wipes itself: SecretBytes (growable) and SecretArray<N>
// (fixed). Both overwrite their bytes with OPENSSL_cleanse when released;
// neither offers printing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorn::crypto {

// Overwrites bytes in a way the compiler may not elide.
void wipe(std::span<std::uint8_t> bytes);

// Declaring the copy operations and the destructor leaves this type without a move: std::move
// copies, and the source keeps its bytes until it is destroyed. Each copy wipes its own storage.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

class SecretBytes {
 public:
  SecretBytes() = default;
  // Gives n zero bytes, to be filled through data(). Being explicit, it keeps a plain number from
  // turning into a secret by accident.
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      // The wipe must come before the assignment. Replacing 48 bytes by 32 could otherwise leave
      // 16 old ones in the buffer past the new size, where the destructor's wipe does not reach.
      wipe(bytes_);
      bytes_ = o.bytes_;
    }
    return *this;
  }
  // The vector hands over its buffer, so no second copy of the secret arises; clear() makes sure
  // the source reads as empty.
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      // Move assignment may release the old buffer without overwriting it, so it is wiped first.
      // The self-check keeps this from erasing the object's own secret.
      wipe(bytes_);
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vorn::crypto
