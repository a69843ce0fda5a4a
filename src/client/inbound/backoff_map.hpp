// Per-/24 backoff of the local proxy port: a network whose clients keep
// sending first bytes that are neither SOCKS5 nor HTTP is refused for a
// while. Only tried, never waited for: a busy map skips the check or count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <asio/ip/address.hpp>

#include "base/clock.hpp"

namespace vorn::client {

class BackoffMap {
 public:
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::uint32_t kThreshold = 20;
  static constexpr std::chrono::seconds kBackoff{60};

  explicit BackoffMap(base::Clock& clock = base::system_clock()) : clock_(clock) {}

  // IPv4 peers (plain or IPv4-mapped) outside 127.0.0.0/8 only; others are
  // never counted or refused.
  static bool tracked(const asio::ip::address& peer);

  // True when the peer's /24 is backed off right now.
  bool refuses(const asio::ip::address& peer);

  // Counts one classifying error; writes the warning on the error that
  // engages the backoff.
  void count_error(const asio::ip::address& peer);

  struct Record {
    base::Clock::time_point window_start;
    std::optional<base::Clock::time_point> backoff_until;
    std::uint32_t error_count = 0;
  };
  std::optional<Record> record_for(const asio::ip::address& peer);  // for tests

 private:
  using Net24 = std::array<std::uint8_t, 3>;
  static Net24 net_of(const asio::ip::address& peer);

  base::Clock& clock_;
  std::mutex mu_;
  std::map<Net24, Record> records_;
};

}  // namespace vorn::client
