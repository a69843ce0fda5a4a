// RoutingError: every way compiling the routing rules can fail, with the
// exact message each one shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::routing {

// Pairs a code that callers can branch on with a message ready to show. The static factories fill
// in both, so wording and code stay matched, and validate_action returns their results through
// base::fail. The message owns its text, so the error may outlive the views it was built from.
struct RoutingError {
  enum class Code : std::uint8_t {
    UnknownActionKind = 0,
    MissingUpstream = 1,
    UpstreamNotAllowed = 2,
    UnknownUpstream = 3,
    InvalidCidr = 4,
    InvalidPort = 5,
    EmptyRule = 6,
    Unreachable = 7,
    GeositeLoad = 8,
    UnknownGeositeTag = 9,
    GeoipLoad = 10,
    GeoipWithoutDb = 11,
    InvalidCountryCode = 12,
    BadFastestGroup = 13,
  };

  // Must stay ahead of `message`, since the factories initialize both by position. It has no
  // default value, so a RoutingError declared without an initializer holds an indeterminate code.
  Code code;
  std::string message;

  static RoutingError unknown_action_kind(std::string_view kind);
  static RoutingError missing_upstream();
  static RoutingError upstream_not_allowed();
  static RoutingError unknown_upstream(std::string_view id);
  static RoutingError invalid_cidr(std::string_view text);
  static RoutingError invalid_port(std::uint16_t port);
  static RoutingError empty_rule(std::size_t rule);
  static RoutingError unreachable(std::size_t rule, std::string_view reason);
  static RoutingError geosite_load(std::string_view path, std::string_view error);
  static RoutingError unknown_geosite_tag(std::string_view tag);
  static RoutingError geoip_load(std::string_view path, std::string_view error);
  static RoutingError geoip_without_db();
  static RoutingError invalid_country_code(std::string_view code);
  static RoutingError bad_fastest_group(std::string_view reason);
};

}  // namespace vorn::routing
