// Start-up's server name resolution for the configured upstreams (pinning
// their addresses once) and the on-demand lookup dialing uses. The name
// resolution itself lives in dns/server_address.hpp.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/config/client_config.hpp"
#include "dns/dns_lookup.hpp"
#include "dns/line_sink.hpp"
#include "dns/server_address.hpp"

namespace vorn::client {

// The direct server list of [dns] (`upstream_direct` first when it parses).
std::unique_ptr<dns::DnsLookup> make_direct_lookup(asio::any_io_executor executor, const ClientConfig& config);

// Resolves each upstream's server in order, one at a time, fills its
// `pinned_addresses`, and writes the warning lines and then one
// "pinned to" line per pinned upstream to `line` (stderr by default).
asio::awaitable<void> bootstrap_upstreams(ClientConfig& config, dns::DnsLookup& lookup, dns::LineSink line = {});

// The upstream's pinned addresses, or a fresh lookup when it has none.
asio::awaitable<dns::ServerAddressResult> upstream_addresses(const UpstreamConfig& upstream, dns::DnsLookup& lookup);

}  // namespace vorn::client
