// The [dns] section as the configuration file writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::dns {

struct DnsConfig {
  std::string listen = "127.0.0.1:5353";  // parsed when the resolver starts
  std::optional<std::string> upstream_direct;
  std::optional<std::string> upstream_proxy;
  std::uint64_t fake_ip_capacity = 65536;
  std::uint32_t fake_ip_ttl_secs = 30;
  bool fake_direct = false;
  bool split_direct_real_dns = false;
  std::vector<std::string> geo_local_suffixes;
  std::optional<std::string> upstream_geo_local;
};

}  // namespace vorn::dns
