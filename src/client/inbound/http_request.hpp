// The first request head on an HTTP proxy connection: where it goes and
// what must reach the destination first. A plain request is the only one
// its connection carries: it asks the origin to close after answering, and
// nothing after it reaches that origin. Pure parsing, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/destination.hpp"
#include "client/inbound/http_message_end.hpp"

namespace vorn::client {

struct HttpAuthority {
  base::Destination host;
  std::uint16_t port = 0;
  friend bool operator==(const HttpAuthority&, const HttpAuthority&) = default;
};

// Host with an optional port (userinfo before the last '@' dropped).
std::optional<HttpAuthority> parse_authority(std::string_view text, std::uint16_t default_port);

struct HttpRequest {
  bool connect = false;
  HttpAuthority destination;
  // CONNECT: bytes after the head. Plain: the rewritten head, then those of
  // the bytes after it that belong to the request's body.
  base::Bytes pending;
  // Plain: where the request ends, past what `pending` holds.
  std::optional<HttpMessageEnd> message_end;
};

// `head` ends with CR LF CR LF; `leftover` is what arrived after it.
// nullopt: answer 400.
std::optional<HttpRequest> parse_http_request(std::string_view head, std::string_view leftover);

}  // namespace vorn::client
