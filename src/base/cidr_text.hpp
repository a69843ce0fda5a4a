// CIDR text ("10.0.0.0/8", "2001:db8::/32") read as an address and a prefix
// length under one rule set, for the rule set's networks and TUN mode's
// routes alike. The address comes back as written: what host bits and the
// IPv6 family mean is each caller's to decide.
#pragma once

#include <string_view>

#include <asio/ip/address.hpp>

#include "base/result.hpp"

namespace vorn::base {

struct CidrText {
  asio::ip::address address;
  unsigned prefix_length = 0;
  bool plus_sign = false;  // the length was written with its one allowed '+'
};

// Why text is not CIDR, with what had been read when the check failed.
struct CidrTextError {
  enum class Kind {
    MissingSlash,   // no '/'
    BadLength,      // the part after the first '/' is not one optional '+' then decimal digits
    LengthTooLong,  // above 32 for IPv4, above 128 otherwise
    BadAddress,     // not a strict dotted quad nor an IPv6 literal
  };
  Kind kind = Kind::MissingSlash;
  unsigned prefix_length = 0;  // read, for BadAddress and an IPv4 LengthTooLong
  bool plus_sign = false;
};

// Checks in this order: the slash, the length's digits, the length against
// 128, the address, the length against 32 for IPv4. Leading zeros in the
// length are taken ("/008").
Result<CidrText, CidrTextError> parse_cidr_text(std::string_view text);

}  // namespace vorn::base
