// FakeIpPool: synthetic IPv4 addresses from 198.18.0.0/15 handed to names
// that go through the tunnel, and the way back from address to name.
// Addresses expire only by eviction (oldest first), never by time.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/ip/address_v4.hpp>

namespace vorn::dns {

class FakeIpPool {
 public:
  // The fake range, 198.18.0.0/15.
  static constexpr std::uint32_t kNetwork = 0xC6120000;
  static constexpr unsigned kPrefixLength = 15;
  static constexpr std::uint32_t kMask = ~std::uint32_t{0} << (32 - kPrefixLength);
  // 198.18.0.2 .. 198.19.255.254: the addresses the cursor cycles through.
  static constexpr std::uint32_t kFirst = kNetwork + 2;
  static constexpr std::uint32_t kLast = (kNetwork | ~kMask) - 1;
  static constexpr std::uint64_t kRangeSize = kLast - kFirst + 1;  // 131069

  // The pool used when no [dns] section is configured.
  static constexpr std::uint64_t kDefaultCapacity = 65536;
  static constexpr std::uint32_t kDefaultTtlSecs = 30;

  // A capacity beyond the range is held to the range, so one address never
  // stands for two live names; 0 behaves as 1.
  FakeIpPool(std::uint64_t capacity, std::uint32_t ttl_secs);
  FakeIpPool(const FakeIpPool&) = delete;
  FakeIpPool& operator=(const FakeIpPool&) = delete;

  // The name's address, allocating one (and evicting the oldest when full).
  // The name is ASCII-lowercased first.
  asio::ip::address_v4 allocate(std::string_view name);
  // The name the address stands for, if it is currently allocated.
  std::optional<std::string> reverse_lookup(const asio::ip::address_v4& address) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint32_t ttl_secs() const { return ttl_secs_; }

  // True for any address in 198.18.0.0/15.
  static bool in_fake_range(const asio::ip::address_v4& address);

 private:
  const std::uint64_t capacity_;
  const std::uint32_t ttl_secs_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint32_t> forward_;
  // Points at the forward map's key: node keys stay put across rehashing,
  // so each name is stored once.
  std::unordered_map<std::uint32_t, const std::string*> reverse_;
  std::deque<std::uint32_t> queue_;  // oldest first
  std::uint32_t cursor_ = kFirst;
};

}  // namespace vorn::dns
