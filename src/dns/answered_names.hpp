// AnsweredNames: which direct name each real address was answered for, as
// long as that answer's TTL runs, so a captured flow to the address can be
// routed by the name the program asked for. Bounded; safe to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/clock.hpp"

namespace vorn::dns {

class AnsweredNames {
 public:
  static constexpr std::size_t kDefaultCapacity = 65536;

  explicit AnsweredNames(std::size_t capacity = kDefaultCapacity, const base::Clock& clock = base::system_clock());

  // Each address now stands for `name` (lowercased) for `ttl_secs`; a later
  // answer for another name takes the address over. When full, the entry
  // that runs out soonest makes room.
  void remember(std::string_view name, const std::vector<asio::ip::address_v4>& addresses, std::uint32_t ttl_secs);

  // The name the address was last answered for, while that answer runs.
  std::optional<std::string> name_for(const asio::ip::address_v4& address) const;

  std::size_t size() const;

 private:
  using Time = base::Clock::time_point;
  struct Entry {
    std::string name;
    Time expires;
  };

  const std::size_t capacity_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> by_address_;
  std::set<std::pair<Time, std::uint32_t>> by_expiry_;
};

}  // namespace vorn::dns
