// A small netlink client: one socket (rtnetlink by default, or sock_diag) in
// the calling thread's network namespace, requests sent one at a time and
// each waited for (its acknowledgement, or its dump to the end). Blocking;
// no library beneath it.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace vorn::platform::netlink {

// A request being built: the netlink header, the family's fixed header
// (rtmsg, ifaddrmsg, ifinfomsg), then attributes.
class Request {
 public:
  template <typename Fixed>
  Request(std::uint16_t type, std::uint16_t flags, const Fixed& fixed) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    append(&header, sizeof header);
    append(&fixed, sizeof fixed);
  }

  void attribute(std::uint16_t type, const void* data, std::size_t size);
  void attribute_u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }

  // The finished message: its length, sequence number and the exchange's
  // flags (acknowledgement or dump) filled in.
  std::span<const std::uint8_t> seal(std::uint32_t sequence, std::uint16_t exchange_flags);

 private:
  void append(const void* data, std::size_t size);
  std::vector<std::uint8_t> bytes_;
};

// Why a request failed: the kernel refused it (its errno), or the socket
// itself failed (errno of the system call).
struct Failure {
  enum class Where { Kernel, Socket } where;
  int error;
};

class Socket {
 public:
  // NETLINK_ROUTE by default; NETLINK_SOCK_DIAG for socket dumps.
  static base::Result<Socket, Failure> open(int protocol = NETLINK_ROUTE);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  // Sends `request` asking for an acknowledgement and waits for it.
  base::Status<Failure> execute(Request& request);
  // Sends `request` as a dump and calls `each` for every message of it.
  base::Status<Failure> dump(Request& request, const std::function<void(const nlmsghdr&)>& each);
  // Sends `request` for one answer, not a dump, and calls `each` with it;
  // the kernel's refusal (ENOENT: nothing there) is the failure.
  base::Status<Failure> query(Request& request, const std::function<void(const nlmsghdr&)>& each);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  base::Status<Failure> send(Request& request, std::uint16_t flags);
  // Reads replies to the request just sent until `each` returns true (the
  // exchange is over) or fails.
  base::Status<Failure> receive(const std::function<base::Result<bool, Failure>(const nlmsghdr&)>& each);

  int fd_;
  std::uint32_t sequence_ = 0;
};

// The attributes after a message's fixed header, by type.
class Attributes {
 public:
  Attributes(const nlmsghdr& message, std::size_t fixed_size);
  // Empty when absent.
  std::span<const std::uint8_t> find(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;

 private:
  std::vector<std::pair<std::uint16_t, std::span<const std::uint8_t>>> entries_;
};

// The fixed header of a received message, or nothing if it is too short.
template <typename Fixed>
std::optional<Fixed> fixed_header(const nlmsghdr& message) {
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(Fixed))) return std::nullopt;
  Fixed fixed;
  std::memcpy(&fixed, NLMSG_DATA(&message), sizeof fixed);
  return fixed;
}

}  // namespace vorn::platform::netlink
