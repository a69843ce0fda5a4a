#include "cloak/caps_negotiation.hpp"

#include <algorithm>

#include "cloak/vflow_codec.hpp"

namespace vorn::cloak {

Caps client_caps(std::uint32_t server_flags, std::uint32_t wanted) {
  const std::uint32_t optional = kCapsStreamWindows | kCapsUdpProbe | (wanted & kCapsNativeReplyCopies);
  return Caps{0, 0x0000002f | (server_flags & optional), 64, 0x40000, 1};
}

base::Result<Caps, std::string> negotiate_caps(base::ByteSpan server_first_message, std::uint32_t wanted) {
  auto frame = decode_control(server_first_message);
  if (!frame) return base::fail(frame.error().message());
  const auto* server = std::get_if<Caps>(&*frame);
  if (server == nullptr) return base::fail("expected CAPS, got " + describe_control(*frame));
  if (server->version != 0 || (server->flags & 1) == 0)
    return base::fail("server CAPS violates v0 (version=" + std::to_string(server->version) + ")");
  const Caps mine = client_caps(server->flags, wanted);
  Caps out;
  out.version = std::max(server->version, mine.version);
  out.flags = server->flags & mine.flags;
  out.max_streams = std::min(server->max_streams, mine.max_streams);
  // 0 means no limit on either side.
  if (server->max_inflight_bytes == 0) {
    out.max_inflight_bytes = mine.max_inflight_bytes;
  } else if (mine.max_inflight_bytes == 0) {
    out.max_inflight_bytes = server->max_inflight_bytes;
  } else {
    out.max_inflight_bytes = std::min(server->max_inflight_bytes, mine.max_inflight_bytes);
  }
  out.hop_count = server->hop_count;
  return out;
}

}  // namespace vorn::cloak
