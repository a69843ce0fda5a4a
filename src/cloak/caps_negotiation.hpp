// The capability exchange's decisions, apart from the queues that carry it:
// the client's own Caps, the check of the server's first stream-0 message
// and the negotiated values. The multiplexer owner moves the messages.
#pragma once

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::cloak {

Caps client_caps();

// The server's first stream-0 payload in, the negotiated capabilities (or
// the exchange's error text) out.
base::Result<Caps, std::string> negotiate_caps(base::ByteSpan server_first_message);

}  // namespace vorn::cloak
