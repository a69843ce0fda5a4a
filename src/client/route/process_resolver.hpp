// The process resolver: which local program owns the socket of a flow
// captured in TUN mode, found by the flow's local address and port. Answers
// are kept per socket (8 s when a name was found, 1 s when not) and names
// per process (5 s), so the system's socket tables and process list are
// read at most about once per socket every few seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/ip/address.hpp>

#include "base/clock.hpp"
#include "base/socket_address.hpp"

namespace vorn::client {

struct ProcessOwner {
  std::string name;  // the executable's file name, ASCII letters lowercased
  std::uint32_t pid = 0;
  friend bool operator==(const ProcessOwner&, const ProcessOwner&) = default;
};

// The other end of a socket.
struct SocketEnd {
  asio::ip::address address;
  std::uint16_t port = 0;
};

// What flow handlers hold.
class ProcessResolver {
 public:
  virtual ~ProcessResolver() = default;
  // Never fails: a table that cannot be read, a socket in no table or a
  // process that has exited all give nothing.
  // `remote`, when known (a captured flow's other end), lets the system find
  // the socket by both ends, which is much cheaper than reading its tables.
  virtual std::optional<ProcessOwner> lookup(const asio::ip::address& local, std::uint16_t port,
                                             const std::optional<SocketEnd>& remote = std::nullopt) = 0;
};

// The two system queries beneath the resolver.
class SocketOwnerSource {
 public:
  virtual ~SocketOwnerSource() = default;
  virtual std::optional<std::uint32_t> socket_owner_pid(const asio::ip::address& local, std::uint16_t port,
                                                        const std::optional<SocketEnd>& remote) = 0;
  // Spelled as the system spells it; the resolver lowercases.
  virtual std::optional<std::string> process_executable_name(std::uint32_t pid) = 0;
};

// The platform's socket tables and process list.
SocketOwnerSource& system_socket_owners();

// The resolver over a source, with its two caches. Each cache has its own
// mutex, held only for the map access itself: never across a system query
// and never together, so two lookups of one socket may both query.
class CachedProcessResolver final : public ProcessResolver {
 public:
  static constexpr std::chrono::seconds kFoundLifetime{8};
  static constexpr std::chrono::seconds kAbsentLifetime{1};
  static constexpr std::chrono::seconds kProcessNameLifetime{5};
  // Past this many flow entries, an insertion first drops the expired ones.
  static constexpr std::size_t kFlowPurgeThreshold = 4096;
  // The same for the process names.
  static constexpr std::size_t kNamePurgeThreshold = 4096;

  CachedProcessResolver(SocketOwnerSource& source, const base::Clock& clock) : source_(source), clock_(clock) {}

  std::optional<ProcessOwner> lookup(const asio::ip::address& local, std::uint16_t port,
                                     const std::optional<SocketEnd>& remote = std::nullopt) override;

  std::size_t flow_cache_size() const;
  std::size_t name_cache_size() const;

 private:
  struct SocketAddressHash {
    std::size_t operator()(const base::SocketAddress& a) const;
  };
  struct FlowEntry {
    std::optional<ProcessOwner> answer;
    base::Clock::time_point expires;
  };
  struct NameEntry {
    std::string name;
    base::Clock::time_point expires;
  };

  std::optional<ProcessOwner> query(const asio::ip::address& local, std::uint16_t port,
                                    const std::optional<SocketEnd>& remote);
  std::optional<std::string> process_name(std::uint32_t pid);

  SocketOwnerSource& source_;
  const base::Clock& clock_;
  mutable std::mutex flows_mu_;
  std::unordered_map<base::SocketAddress, FlowEntry, SocketAddressHash> flows_;
  mutable std::mutex names_mu_;
  std::unordered_map<std::uint32_t, NameEntry> names_;
};

}  // namespace vorn::client
