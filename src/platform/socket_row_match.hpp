// The choice of the owning row among a system's socket table rows, shared
// by the backends: the first row with the exact local address and port, or
// else the first one bound to the unspecified address of the same family
// with that port. Rows are offered in table order (TCP, then UDP).
#pragma once

#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>

namespace vorn::platform {

class SocketRowMatch {
 public:
  SocketRowMatch(const asio::ip::address& local, std::uint16_t port) : local_(local), port_(port) {}

  // Offers the next row; true once an exact row has matched, after which
  // no later row can change the answer.
  bool offer(const asio::ip::address& row_address, std::uint16_t row_port, std::uint32_t owner) {
    if (exact_ || row_port != port_) return exact_.has_value();
    if (row_address == local_) {
      exact_ = owner;
    } else if (!wildcard_ && row_address.is_unspecified() && row_address.is_v4() == local_.is_v4()) {
      wildcard_ = owner;
    }
    return exact_.has_value();
  }

  bool exact() const { return exact_.has_value(); }
  std::optional<std::uint32_t> owner() const { return exact_ ? exact_ : wildcard_; }

 private:
  asio::ip::address local_;
  std::uint16_t port_;
  std::optional<std::uint32_t> exact_;
  std::optional<std::uint32_t> wildcard_;
};

}  // namespace vorn::platform
