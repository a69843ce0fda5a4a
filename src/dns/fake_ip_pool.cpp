/*
 * Gives names addresses from a fixed range, going round it with a cursor, and maps addresses back
 * to names. The two maps and the age queue change together under one mutex, so a live address
 * stands in all three. A repeated name gets its old address and keeps its place in the queue, so
 * eviction follows allocation order, not use.
 */
#include "dns/fake_ip_pool.hpp"

#include <algorithm>

namespace vorn::dns {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

FakeIpPool::FakeIpPool(std::uint64_t capacity, std::uint32_t ttl_secs)
    : capacity_(std::clamp<std::uint64_t>(capacity, 1, kRangeSize)), ttl_secs_(ttl_secs) {}

asio::ip::address_v4 FakeIpPool::allocate(std::string_view name) {
  std::string key = ascii_lower(name);
  std::lock_guard lock(mu_);
  if (auto it = forward_.find(key); it != forward_.end()) return asio::ip::address_v4(it->second);

  if (queue_.size() >= capacity_) {
    std::uint32_t oldest = queue_.front();
    queue_.pop_front();
    if (auto r = reverse_.find(oldest); r != reverse_.end()) {
      // Erased through an iterator because the key passed to find lives in the very node being
      // removed. The reverse entry goes second, since it holds the pointer to that key.
      forward_.erase(forward_.find(*r->second));
      reverse_.erase(r);
    }
  }

  std::uint32_t address = cursor_;
  cursor_ = cursor_ == kLast ? kFirst : cursor_ + 1;

  // With the capacity held to the range the cursor only reaches free
  // addresses; should one still be held, its old name must not keep it.
  if (auto r = reverse_.find(address); r != reverse_.end()) {
    forward_.erase(forward_.find(*r->second));
    reverse_.erase(r);
    queue_.erase(std::find(queue_.begin(), queue_.end(), address));
  }
  auto [it, inserted] = forward_.emplace(std::move(key), address);
  reverse_.emplace(address, &it->first);
  queue_.push_back(address);
  return asio::ip::address_v4(address);
}

std::optional<std::string> FakeIpPool::reverse_lookup(const asio::ip::address_v4& address) const {
  std::lock_guard lock(mu_);
  auto it = reverse_.find(address.to_uint());
  if (it == reverse_.end()) return std::nullopt;
  // The name is copied while the lock is held; a later eviction frees the key.
  return *it->second;
}

bool FakeIpPool::in_fake_range(const asio::ip::address_v4& address) { return (address.to_uint() & kMask) == kNetwork; }

}  // namespace vorn::dns
