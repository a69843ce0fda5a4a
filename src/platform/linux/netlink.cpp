/*
 * Carries one netlink exchange at a time over a blocking socket. A request grows in a byte buffer,
 * is sealed with its length, sequence number and flags when sent, and the replies are then read
 * until a callback says the exchange is over. Three kinds of exchange share that send and receive
 * pair and differ only in what ends them: an acknowledgement, the end of a dump, or the first
 * answer. The socket's sequence number ties replies to the latest request, so an exchange must
 * finish before the next one starts on the same socket.
 */
#include "platform/linux/netlink.hpp"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorn::platform::netlink {
namespace {

// Larger than any message the kernel sends unasked for: a dump fills at
// most 32 KiB per datagram.
constexpr std::size_t kReceiveBytes = 65536;

Failure socket_failure(int error) { return {Failure::Where::Socket, error}; }

}  // namespace

void Request::append(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), bytes, bytes + size);
  // Zero padding up to the 4-byte boundary, so whatever is appended next starts aligned as netlink
  // requires.
  bytes_.resize(NLMSG_ALIGN(bytes_.size()));
}

void Request::attribute(std::uint16_t type, const void* data, std::size_t size) {
  rtattr header{};
  header.rta_type = type;
  // The length written excludes the padding while the space reserved includes it: 5 bytes of data
  // give a length of 9 in a slot of 12.
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  const std::size_t at = bytes_.size();
  bytes_.resize(at + RTA_SPACE(size));
  std::memcpy(bytes_.data() + at, &header, sizeof header);
  std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, size);
}

// Patches the header in place, since the total length is known only once every attribute is in.
// The span returned views the request's own buffer, so it holds only while the request lives and
// is not added to. The flags are or-ed in and stay set.
std::span<const std::uint8_t> Request::seal(std::uint32_t sequence, std::uint16_t exchange_flags) {
  nlmsghdr header;
  std::memcpy(&header, bytes_.data(), sizeof header);
  header.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  header.nlmsg_seq = sequence;
  header.nlmsg_flags |= exchange_flags;
  std::memcpy(bytes_.data(), &header, sizeof header);
  return bytes_;
}

base::Result<Socket, Failure> Socket::open(int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return base::fail(socket_failure(errno));
  return Socket(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status<Failure> Socket::send(Request& request, std::uint16_t flags) {
  // Counted up before use, so the first request carries 1 and receive() can compare replies with
  // the current value.
  const auto message = request.seal(++sequence_, flags);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(message.size())) return base::Unit{};
    if (n < 0 && errno == EINTR) continue;
    // A partial send sets no errno, so it is reported as EMSGSIZE.
    return base::fail(socket_failure(n < 0 ? errno : EMSGSIZE));
  }
}

base::Status<Failure> Socket::receive(const std::function<base::Result<bool, Failure>(const nlmsghdr&)>& each) {
  std::vector<std::uint8_t> buffer(kReceiveBytes);
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    // With MSG_TRUNC the call returns the datagram's full length even when it did not fit, which
    // is how the size check below notices a cut message.
    ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(socket_failure(errno));
    if (static_cast<std::size_t>(n) > buffer.size()) return base::fail(socket_failure(EMSGSIZE));
    if (from.nl_pid != 0) continue;  // not from the kernel
    auto remaining = static_cast<unsigned>(n);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != sequence_) continue;  // a late reply to an earlier request
      auto done = each(*message);
      // Leaving early may abandon the rest of the datagram or later ones; the next exchange skips
      // those still queued by their old sequence number.
      if (!done) return base::fail(done.error());
      if (*done) return base::Unit{};
    }
  }
}

namespace {

// The end of an exchange in an error message: success (0) or the kernel's
// refusal.
base::Result<bool, Failure> acknowledged(const nlmsghdr& message) {
  auto error = fixed_header<nlmsgerr>(message);
  if (!error) return base::fail(socket_failure(EBADMSG));
  // The kernel sends its errno negated: -2 becomes ENOENT (2) in the failure.
  if (error->error != 0) return base::fail(Failure{Failure::Where::Kernel, -error->error});
  return true;
}

}  // namespace

base::Status<Failure> Socket::execute(Request& request) {
  if (auto sent = send(request, NLM_F_ACK); !sent) return sent;
  return receive([](const nlmsghdr& message) -> base::Result<bool, Failure> {
    // Anything before the acknowledgement is passed over, as the caller wants only the outcome.
    if (message.nlmsg_type != NLMSG_ERROR) return false;
    return acknowledged(message);
  });
}

base::Status<Failure> Socket::dump(Request& request, const std::function<void(const nlmsghdr&)>& each) {
  if (auto sent = send(request, NLM_F_DUMP); !sent) return sent;
  return receive([&each](const nlmsghdr& message) -> base::Result<bool, Failure> {
    if (message.nlmsg_type == NLMSG_DONE) return true;
    // An error message ends a dump too, so a refused dump does not wait for an NLMSG_DONE.
    if (message.nlmsg_type == NLMSG_ERROR) return acknowledged(message);
    each(message);
    return false;
  });
}

base::Status<Failure> Socket::query(Request& request, const std::function<void(const nlmsghdr&)>& each) {
  // No acknowledgement is asked for, so the first message, answer or error, is the last one waited
  // for.
  if (auto sent = send(request, 0); !sent) return sent;
  return receive([&each](const nlmsghdr& message) -> base::Result<bool, Failure> {
    if (message.nlmsg_type == NLMSG_ERROR) return acknowledged(message);
    each(message);
    return true;
  });
}

Attributes::Attributes(const nlmsghdr& message, std::size_t fixed_size) {
  // A message shorter than its fixed header yields no attributes, so every lookup comes back
  // empty.
  if (message.nlmsg_len < NLMSG_LENGTH(fixed_size)) return;
  const auto* start = static_cast<const std::uint8_t*>(NLMSG_DATA(&message)) + NLMSG_ALIGN(fixed_size);
  auto remaining = static_cast<unsigned>(message.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(fixed_size)));
  for (const auto* attribute = reinterpret_cast<const rtattr*>(start); RTA_OK(attribute, remaining);
       attribute = RTA_NEXT(attribute, remaining)) {
    // The spans point into the message itself and nothing is copied: use them only while the
    // receive buffer holds it, which in a callback means before returning.
    entries_.emplace_back(attribute->rta_type,
                          std::span(static_cast<const std::uint8_t*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute)));
  }
}

std::span<const std::uint8_t> Attributes::find(std::uint16_t type) const {
  for (const auto& [entry_type, data] : entries_) {
    if (entry_type == type) return data;
  }
  return {};
}

std::optional<std::uint32_t> Attributes::u32(std::uint16_t type) const {
  auto data = find(type);
  // Only an exact 4-byte payload counts. It is copied out rather than read through a cast pointer.
  if (data.size() != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, data.data(), sizeof value);
  return value;
}

}  // namespace vorn::platform::netlink
