// exchange_caps: the capability exchange on stream 0 of a freshly started
// multiplexer: wait for the server's Caps, answer with the client's own and
// return the negotiated values. The decisions live in caps_negotiation.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::cloak {

asio::awaitable<base::Result<Caps, base::Failure>> exchange_caps(MuxConnection& connection);

}  // namespace vorn::cloak
