// DnsLookup: resolve one name for one record type. UdpDnsLookup does it by
// asking the servers of one list in order over UDP, each with a deadline
// and all within one budget, accepts only a reply that provably answers the
// query it sent, and asks again over TCP when the reply did not fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/result.hpp"
#include "dns/dns_server_list.hpp"

namespace vorn::dns {

struct DnsLookupError {
  std::string message;
};

using LookupResult = base::Result<std::vector<asio::ip::address>, DnsLookupError>;

class DnsLookup {
 public:
  virtual ~DnsLookup() = default;
  // A non-empty list of addresses of the asked type, or why none was found.
  virtual asio::awaitable<LookupResult> resolve(std::string name, std::uint16_t qtype) = 0;
};

class UdpDnsLookup final : public DnsLookup {
 public:
  static constexpr std::chrono::milliseconds kPerServerTimeout{2000};
  // The whole list's limit: a program's own resolver gives up after about
  // 5 s, so a failure must come back well before that, not after every
  // silent server's 2 s.
  static constexpr std::chrono::milliseconds kLookupBudget{3000};

  UdpDnsLookup(asio::any_io_executor executor, ServerList servers,
               std::chrono::milliseconds per_server_timeout = kPerServerTimeout,
               std::chrono::milliseconds budget = kLookupBudget);

  asio::awaitable<LookupResult> resolve(std::string name, std::uint16_t qtype) override;

  const ServerList& servers() const { return servers_; }

 private:
  asio::any_io_executor executor_;
  ServerList servers_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds budget_;
};

}  // namespace vorn::dns
