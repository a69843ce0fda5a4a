// SplitDnsResolver: answers one DNS query by the route its name would take:
// tunnelled names get fake addresses, blocked names NXDOMAIN, direct names
// real addresses (or fake ones, by switch). It does no listening; see
// split_dns_server.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "dns/answered_names.hpp"
#include "dns/dns_config.hpp"
#include "dns/dns_lookup.hpp"
#include "dns/dns_wire.hpp"
#include "dns/domain_route_lookup.hpp"
#include "dns/fake_ip_pool.hpp"
#include "dns/route_pinner.hpp"

namespace vorn::dns {

// Voice servers of this chat service must reach the tunnel by address, so
// their names always get fake addresses (with a short TTL) unless blocked.
inline constexpr std::string_view kVoiceMediaSuffix = "discord.media";
inline constexpr std::uint32_t kVoiceMediaTtlSecs = 15;

// Browsers that resolve names over HTTPS themselves ask for this name first
// and keep to the system resolver when it does not exist.
inline constexpr std::string_view kDohCanaryName = "use-application-dns.net";

struct SplitDnsResolverParts {
  std::shared_ptr<const DomainRouteLookup> routes;
  std::shared_ptr<FakeIpPool> pool;
  std::shared_ptr<DnsLookup> direct;     // required
  std::shared_ptr<DnsLookup> geo_local;  // only with geo-local suffixes
  std::shared_ptr<RoutePinner> pinner;   // only when split-direct pinning runs
  // Real answers for direct names, remembered for their TTL; optional.
  std::shared_ptr<AnsweredNames> answered;
  // TUN mode: kDohCanaryName gets NXDOMAIN, whatever the rules say, so
  // browsers' lookups stay with this resolver.
  bool refuse_doh_canary = false;
};

class SplitDnsResolver {
 public:
  SplitDnsResolver(const DnsConfig& config, SplitDnsResolverParts parts);

  // The response to send, or nullopt when the request is to be dropped.
  asio::awaitable<std::optional<base::Bytes>> handle_query(base::Bytes request) const;

  FakeIpPool& pool() const { return *parts_.pool; }
  // The direct names behind the real addresses it answered (may be null).
  std::shared_ptr<const AnsweredNames> answered_names() const { return parts_.answered; }

 private:
  asio::awaitable<base::Bytes> answer_a(const base::Bytes& request, const DnsQuestion& q,
                                        const routing::RouteAction& action) const;
  asio::awaitable<base::Bytes> answer_real(const base::Bytes& request, const DnsQuestion& q, bool pin) const;

  SplitDnsResolverParts parts_;
  std::vector<std::string> geo_local_suffixes_;
  std::uint32_t ttl_secs_;
  bool fake_direct_;
  bool split_direct_real_dns_;
};

// The resolver as start-up builds it from [dns]: UDP lookups over the
// direct list and (with suffixes) the geo-local list, and a pool sized by
// `fake_ip_capacity`; `refuse_doh_canary` in TUN mode.
std::shared_ptr<SplitDnsResolver> make_split_dns_resolver(asio::any_io_executor executor, const DnsConfig& config,
                                                          std::shared_ptr<const DomainRouteLookup> routes,
                                                          std::shared_ptr<RoutePinner> pinner, bool refuse_doh_canary);

}  // namespace vorn::dns
