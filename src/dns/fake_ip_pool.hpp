// FakeIpPool: synthetic IPv4 addresses from 198.18.0.0/15 handed to names
// that go through the tunnel, and the way back from address to name. An
// address keeps its name while its last answer's TTL runs and while a flow
// holds it; only then may a full pool give it to another name.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/ip/address_v4.hpp>

#include "base/clock.hpp"
#include "dns/line_sink.hpp"

namespace vorn::dns {

class FakeIpPool;

// A flow's hold on a fake address: while it lives, the address keeps its
// name whatever the pool's pressure. Movable; releases on destruction. The
// pool must outlive its holds.
class FakeIpHold {
 public:
  FakeIpHold() = default;
  FakeIpHold(FakeIpHold&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), address_(other.address_) {}
  FakeIpHold& operator=(FakeIpHold&& other) noexcept;
  FakeIpHold(const FakeIpHold&) = delete;
  FakeIpHold& operator=(const FakeIpHold&) = delete;
  ~FakeIpHold();

  bool holds() const { return pool_ != nullptr; }

 private:
  friend class FakeIpPool;
  FakeIpHold(const FakeIpPool* pool, std::uint32_t address) : pool_(pool), address_(address) {}
  const FakeIpPool* pool_ = nullptr;
  std::uint32_t address_ = 0;
};

class FakeIpPool {
 public:
  // The fake range, 198.18.0.0/15.
  static constexpr std::uint32_t kNetwork = 0xC6120000;
  static constexpr unsigned kPrefixLength = 15;
  static constexpr std::uint32_t kMask = ~std::uint32_t{0} << (32 - kPrefixLength);
  // 198.18.0.2 .. 198.19.255.254: the addresses handed out.
  static constexpr std::uint32_t kFirst = kNetwork + 2;
  static constexpr std::uint32_t kLast = (kNetwork | ~kMask) - 1;
  static constexpr std::uint64_t kRangeSize = kLast - kFirst + 1;  // 131069

  // The pool used when no [dns] section is configured.
  static constexpr std::uint64_t kDefaultCapacity = 65536;
  static constexpr std::uint32_t kDefaultTtlSecs = 30;

  // A capacity beyond the range is held to the range, so one address never
  // stands for two live names; 0 behaves as 1. `say` takes the exhaustion
  // line (standard error when empty).
  FakeIpPool(std::uint64_t capacity, std::uint32_t ttl_secs, const base::Clock& clock = base::system_clock(),
             LineSink say = {});
  FakeIpPool(const FakeIpPool&) = delete;
  FakeIpPool& operator=(const FakeIpPool&) = delete;

  // The name's address for an answer with `ttl_secs` (the name is
  // ASCII-lowercased first). A known name keeps its address and its hold
  // is extended. A new name takes a never-used address, or else the one
  // whose answer expired longest ago and that no flow holds; when every
  // address is still owed to its name: nullopt (said once per episode).
  std::optional<asio::ip::address_v4> allocate(std::string_view name, std::uint32_t ttl_secs);
  std::optional<asio::ip::address_v4> allocate(std::string_view name) { return allocate(name, ttl_secs_); }

  // The name the address stands for, if it is currently allocated.
  std::optional<std::string> reverse_lookup(const asio::ip::address_v4& address) const;

  // The name and a hold on the address for a flow to it; nullopt when the
  // address stands for no name. Holding changes no mapping, only when one
  // may be dropped.
  struct HeldName {
    std::string name;
    FakeIpHold hold;
  };
  std::optional<HeldName> hold_name(const asio::ip::address_v4& address) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint32_t ttl_secs() const { return ttl_secs_; }

  // True for any address in 198.18.0.0/15.
  static bool in_fake_range(const asio::ip::address_v4& address);

 private:
  friend class FakeIpHold;
  using Time = base::Clock::time_point;
  struct Entry {
    std::string name;
    Time expires;
    std::uint32_t holds = 0;
  };

  void release(std::uint32_t address) const;
  // Drops the unheld entry that expired first, if it has expired by `now`.
  bool evict_one(Time now);
  std::uint32_t next_free_address();

  const std::uint64_t capacity_;
  const std::uint32_t ttl_secs_;
  const base::Clock& clock_;
  LineSink say_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint32_t> forward_;
  mutable std::unordered_map<std::uint32_t, Entry> entries_;
  // Entries no flow holds, soonest expiry first: the eviction order.
  mutable std::set<std::pair<Time, std::uint32_t>> unheld_;
  // Addresses given back by eviction, longest free first; the cursor walks
  // the never-used ones before any of them is reused.
  std::deque<std::uint32_t> freed_;
  std::uint32_t cursor_ = kFirst;
  bool cursor_done_ = false;
  bool exhausted_said_ = false;
};

}  // namespace vorn::dns
