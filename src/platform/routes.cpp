#include "platform/routes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/cidr_text.hpp"

namespace vorn::platform {

base::Result<Ipv4Cidr, std::string> parse_ipv4_cidr(std::string_view text) {
  using Kind = base::CidrTextError::Kind;
  const std::string quoted = "CIDR `" + std::string(text) + "`";
  const auto parsed = base::parse_cidr_text(text);
  const std::optional<Kind> failed = parsed ? std::nullopt : std::optional<Kind>(parsed.error().kind);
  if (failed == Kind::MissingSlash) return base::fail(quoted + " is missing `/prefix`");
  // A route's length is unsigned, as the system's tools write it.
  const bool plus = parsed ? parsed->plus_sign : parsed.error().plus_sign;
  if (plus || failed == Kind::BadLength) return base::fail(quoted + " has invalid prefix length");
  const unsigned length = parsed ? parsed->prefix_length : parsed.error().prefix_length;
  if (failed == Kind::LengthTooLong || length > 32) {
    return base::fail(quoted + " has invalid prefix length " + std::string(text.substr(text.find('/') + 1)) +
                      " (max 32)");
  }
  // Strict on purpose (the one parser takes no "10.1" or "010.0.0.1"): the
  // system's own parser takes them on some systems, so one text would mean
  // different networks. The host bits stay as written.
  if (failed || !parsed->address.is_v4()) return base::fail(quoted + " has invalid address");
  return Ipv4Cidr{parsed->address.to_v4(), length};
}

std::string dotted_mask(unsigned prefix_length) {
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix_length, 32u));
  return asio::ip::address_v4(mask).to_string();
}

}  // namespace vorn::platform
