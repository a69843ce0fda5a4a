// Fault switches of vorn-server, the `[faults]` table of its configuration:
// misbehaviours that tests of the client provoke on purpose. All off by
// default; nothing here changes how a healthy server serves.
#pragma once

#include <cstdint>

namespace vorn::server {

struct ServerFaults {
  std::uint64_t delay_caps_ms = 0;      // send Caps only after this long
  bool withhold_caps = false;           // never send Caps
  bool wrong_first_control = false;     // a HeartbeatPong where Caps belongs
  bool never_confirm_connect = false;   // connect to targets, never relay their data
  bool reset_streams = false;           // answer every stream with RST
  std::uint64_t close_after_bytes = 0;  // drop the connection once this much stream data came in; 0 = off
  bool ignore_heartbeats = false;       // never answer HeartbeatPing
  bool refuse_auth = false;             // refuse every authentication
  bool ignore_udp_probes = false;       // drop native UDP probes unanswered (still offers them)

  bool any() const {
    return delay_caps_ms != 0 || withhold_caps || wrong_first_control || never_confirm_connect || reset_streams ||
           close_after_bytes != 0 || ignore_heartbeats || refuse_auth || ignore_udp_probes;
  }
};

}  // namespace vorn::server
