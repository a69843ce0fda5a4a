#include "dns/answered_names.hpp"

#include <algorithm>
#include <chrono>

namespace vorn::dns {

AnsweredNames::AnsweredNames(std::size_t capacity, const base::Clock& clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), clock_(clock) {}

void AnsweredNames::remember(std::string_view name, const std::vector<asio::ip::address_v4>& addresses,
                             std::uint32_t ttl_secs) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  const Time expires = now + std::chrono::seconds(ttl_secs);
  // What has run out goes first; it answers nothing any more.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    by_address_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
  for (const asio::ip::address_v4& address : addresses) {
    const std::uint32_t key = address.to_uint();
    if (auto it = by_address_.find(key); it != by_address_.end()) {
      by_expiry_.erase({it->second.expires, key});
      it->second = Entry{lowered, expires};
      by_expiry_.emplace(expires, key);
      continue;
    }
    if (by_address_.size() >= capacity_) {
      by_address_.erase(by_expiry_.begin()->second);
      by_expiry_.erase(by_expiry_.begin());
    }
    by_address_.emplace(key, Entry{lowered, expires});
    by_expiry_.emplace(expires, key);
  }
}

std::optional<std::string> AnsweredNames::name_for(const asio::ip::address_v4& address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address.to_uint());
  if (it == by_address_.end() || it->second.expires <= clock_.now()) return std::nullopt;
  return it->second.name;
}

std::size_t AnsweredNames::size() const {
  std::lock_guard lock(mu_);
  return by_address_.size();
}

}  // namespace vorn::dns
