#include "client/dns_bootstrap/upstream_bootstrap.hpp"

#include "base/output.hpp"
#include "dns/dns_server_list.hpp"

namespace vorn::client {

std::unique_ptr<dns::DnsLookup> make_direct_lookup(asio::any_io_executor executor, const ClientConfig& config) {
  std::optional<std::string> upstream_direct;
  if (config.dns) upstream_direct = config.dns->upstream_direct;
  return std::make_unique<dns::UdpDnsLookup>(std::move(executor), dns::direct_server_list(upstream_direct));
}

asio::awaitable<void> bootstrap_upstreams(ClientConfig& config, dns::DnsLookup& lookup, dns::LineSink line) {
  if (!line) line = [](std::string_view l) { base::err_line(l); };
  for (auto& upstream : config.upstreams) {
    auto outcome = co_await dns::bootstrap_server(upstream.id, upstream.server, lookup);
    if (outcome.warning) line(*outcome.warning);
    upstream.pinned_addresses = std::move(outcome.pinned);
  }
  for (const auto& upstream : config.upstreams) {
    if (!upstream.pinned_addresses.empty()) line(dns::pinned_line(upstream.id, upstream.pinned_addresses));
  }
}

asio::awaitable<dns::ServerAddressResult> upstream_addresses(const UpstreamConfig& upstream, dns::DnsLookup& lookup) {
  // Not a coroutine of its own: the server text and addresses are copied
  // into the lookup's frame, so `upstream` need not outlive the call.
  return dns::upstream_addresses(upstream.server, upstream.pinned_addresses, lookup);
}

}  // namespace vorn::client
