// The native UDP prober: where native UDP is on, each upstream whose server
// agreed to probes (kCapsUdpProbe) keeps one UDP association of its own and
// sends a probe on its side channel every ping interval; the server seals it
// back. Answers and losses go into the upstream's UDP quality record, apart
// from the tunnel's heartbeats: the side channel's path can queue and lose
// differently. Towards a server that did not offer probes nothing is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "client/upstream/pool_map.hpp"
#include "client/upstream/upstream_quality.hpp"
#include "cloak/native_udp_probe.hpp"

namespace vorn::client {

// Which probe is out and what became of it. A probe is lost when the next
// one leaves before its answer came; a late, repeated or unknown answer
// counts nothing.
class UdpProbeLedger {
 public:
  explicit UdpProbeLedger(UpstreamQuality& quality) : quality_(quality) {}

  // The stamp of the next probe, sent at `now_us`; a loss for the previous
  // one when it is still out.
  cloak::UdpProbeStamp next(std::uint64_t now_us);
  // An answer that came at `now_us`.
  void answered(const cloak::UdpProbeStamp& stamp, std::uint64_t now_us);

 private:
  UpstreamQuality& quality_;
  std::uint64_t sequence_ = 0;
  std::optional<cloak::UdpProbeStamp> outstanding_;
};

// One task per upstream with a native UDP address, each on its own strand;
// only when the configuration has native UDP on.
void start_udp_prober(asio::any_io_executor executor, std::shared_ptr<PoolMap> pools,
                      std::chrono::milliseconds interval);

}  // namespace vorn::client
