// PrefixTable: longest-prefix match for one address family, mapping each
// network to a value. One hash map per prefix length in use, probed from the
// longest length down, so a lookup costs one probe per distinct length
// (at most 33 or 129) whatever the number of networks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace vorn::routing {

// A network address as a 128-bit key; IPv4 uses the low 32 bits of `lo`.
struct AddressKey {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};

struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept {
    std::uint64_t x = k.hi * 0x9E3779B97F4A7C15ull ^ (k.lo + 0x632BE59BD9B4E019ull + (k.hi << 6) + (k.hi >> 2));
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }
};

// Keeps the first `prefix` of `width` (32 or 128) bits of a key.
inline AddressKey mask_key(AddressKey k, unsigned prefix, unsigned width) {
  if (width == 32) {
    std::uint64_t mask = prefix == 0 ? 0 : (0xFFFFFFFFull << (32 - prefix)) & 0xFFFFFFFFull;
    return {0, k.lo & mask};
  }
  auto top = [](unsigned bits) { return bits == 0 ? 0ull : ~0ull << (64 - bits); };
  if (prefix <= 64) return {k.hi & top(prefix), 0};
  return {k.hi, k.lo & top(prefix - 64)};
}

template <typename Value, unsigned Width>
class PrefixTable {
 public:
  static_assert(Width == 32 || Width == 128);

  // The value stored for exactly this network, created on first use. The
  // key must already be masked to `prefix` bits.
  Value& slot(AddressKey network, unsigned prefix) {
    auto& map = by_length_[prefix];
    if (map.empty()) insert_length(prefix);
    return map[network];
  }

  // The value of the longest network containing `address`, or nullptr.
  const Value* longest_match(AddressKey address) const {
    for (unsigned len : lengths_) {
      const auto& map = by_length_[len];
      auto it = map.find(mask_key(address, len, Width));
      if (it != map.end()) return &it->second;
    }
    return nullptr;
  }

  bool empty() const { return lengths_.empty(); }

 private:
  void insert_length(unsigned prefix) {
    auto at = lengths_.begin();
    while (at != lengths_.end() && *at > prefix) ++at;
    lengths_.insert(at, prefix);
  }

  std::array<std::unordered_map<AddressKey, Value, AddressKeyHash>, Width + 1> by_length_;
  std::vector<unsigned> lengths_;  // lengths in use, longest first
};

}  // namespace vorn::routing
