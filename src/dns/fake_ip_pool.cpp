#include "dns/fake_ip_pool.hpp"

#include <algorithm>
#include <chrono>

#include "base/output.hpp"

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

FakeIpHold& FakeIpHold::operator=(FakeIpHold&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->release(address_);
    pool_ = std::exchange(other.pool_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

FakeIpHold::~FakeIpHold() {
  if (pool_) pool_->release(address_);
}

FakeIpPool::FakeIpPool(std::uint64_t capacity, std::uint32_t ttl_secs, const base::Clock& clock, LineSink say)
    : capacity_(std::clamp<std::uint64_t>(capacity, 1, kRangeSize)),
      ttl_secs_(ttl_secs),
      clock_(clock),
      say_(std::move(say)) {}

std::optional<asio::ip::address_v4> FakeIpPool::allocate(std::string_view name, std::uint32_t ttl_secs) {
  std::string key = ascii_lower(name);
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  const Time expires = now + std::chrono::seconds(ttl_secs);
  if (auto it = forward_.find(key); it != forward_.end()) {
    Entry& entry = entries_.at(it->second);
    if (expires > entry.expires) {
      if (entry.holds == 0) {
        unheld_.erase({entry.expires, it->second});
        unheld_.emplace(expires, it->second);
      }
      entry.expires = expires;
    }
    return asio::ip::address_v4(it->second);
  }

  if (entries_.size() >= capacity_ && !evict_one(now)) {
    if (!exhausted_said_) {
      exhausted_said_ = true;
      const std::string line = "vorn-dns: fake address pool exhausted: all " + std::to_string(capacity_) +
                               " addresses are held by live flows or unexpired answers; answering SERVFAIL";
      if (say_) {
        say_(line);
      } else {
        base::err_line(line);
      }
    }
    return std::nullopt;
  }
  exhausted_said_ = false;

  const std::uint32_t address = next_free_address();
  auto [it, inserted] = forward_.emplace(std::move(key), address);
  entries_.emplace(address, Entry{it->first, expires, 0});
  unheld_.emplace(expires, address);
  return asio::ip::address_v4(address);
}

bool FakeIpPool::evict_one(Time now) {
  if (unheld_.empty() || unheld_.begin()->first > now) return false;
  const std::uint32_t address = unheld_.begin()->second;
  unheld_.erase(unheld_.begin());
  auto entry = entries_.find(address);
  forward_.erase(entry->second.name);
  entries_.erase(entry);
  freed_.push_back(address);
  return true;
}

// With fewer entries than the range holds, a never-used address or a freed
// one is always there.
std::uint32_t FakeIpPool::next_free_address() {
  if (!cursor_done_) {
    const std::uint32_t address = cursor_;
    if (cursor_ == kLast) {
      cursor_done_ = true;
    } else {
      ++cursor_;
    }
    return address;
  }
  const std::uint32_t address = freed_.front();
  freed_.pop_front();
  return address;
}

std::optional<std::string> FakeIpPool::reverse_lookup(const asio::ip::address_v4& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address.to_uint());
  if (it == entries_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<FakeIpPool::HeldName> FakeIpPool::hold_name(const asio::ip::address_v4& address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address.to_uint());
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.holds++ == 0) unheld_.erase({entry.expires, it->first});
  return HeldName{entry.name, FakeIpHold(this, it->first)};
}

void FakeIpPool::release(std::uint32_t address) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (--entry.holds == 0) unheld_.emplace(entry.expires, address);
}

bool FakeIpPool::in_fake_range(const asio::ip::address_v4& address) { return (address.to_uint() & kMask) == kNetwork; }

}  // namespace vorn::dns
