// exchange_caps: the capability exchange on stream 0 of a freshly started
// multiplexer: wait for the server's Caps, answer with the client's own and
// return the negotiated values. The decisions live in caps_negotiation.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "base/failure.hpp"
#include "base/result.hpp"
#include "cloak/mux_connection.hpp"
#include "cloak/vflow_types.hpp"

namespace vorn::cloak {

// `wanted`: our own optional Caps bits the client asks for (client_caps).
asio::awaitable<base::Result<Caps, base::Failure>> exchange_caps(MuxConnection& connection, std::uint32_t wanted = 0);

}  // namespace vorn::cloak
