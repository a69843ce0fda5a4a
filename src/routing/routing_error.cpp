/*
 * Builds the RoutingError values, pairing each code with its finished message. Messages with
 * variable parts are joined by one local helper; the fixed ones are plain literals. The factories
 * check nothing: they quote whatever the caller passes, so deciding that something is wrong stays
 * with the caller.
 */
#include "routing/routing_error.hpp"

namespace vorn::routing {
namespace {

// The parts are views and own nothing. Passing a std::to_string temporary is fine because it lives
// until the end of the full expression, by which time the text has been copied into `out`.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

using C = RoutingError::Code;

RoutingError RoutingError::unknown_action_kind(std::string_view kind) {
  return {C::UnknownActionKind, cat({"routing: unknown action kind `", kind, "`"})};
}
RoutingError RoutingError::missing_upstream() {
  return {C::MissingUpstream, "routing: proxy/chain action without `upstream`"};
}
RoutingError RoutingError::upstream_not_allowed() {
  return {C::UpstreamNotAllowed, "routing: `upstream` only applies to proxy/chain actions"};
}
RoutingError RoutingError::unknown_upstream(std::string_view id) {
  return {C::UnknownUpstream, cat({"routing: unknown upstream `", id, "`"})};
}
RoutingError RoutingError::invalid_cidr(std::string_view text) {
  return {C::InvalidCidr, cat({"routing: invalid CIDR `", text, "`"})};
}
// Given the stated range, 0 is the one 16-bit value that can be out of it.
RoutingError RoutingError::invalid_port(std::uint16_t port) {
  return {C::InvalidPort, cat({"routing: invalid port `", std::to_string(port), "` (expected 1..65535)"})};
}
// The number is printed as passed, with no shift to counting from one: 0 reads "rule #0".
RoutingError RoutingError::empty_rule(std::size_t rule) {
  return {C::EmptyRule, cat({"routing: rule #", std::to_string(rule), " declares no match_* fields"})};
}
RoutingError RoutingError::unreachable(std::size_t rule, std::string_view reason) {
  return {C::Unreachable, cat({"routing: rule #", std::to_string(rule), " is unreachable: ", reason})};
}
// `reason` completes the sentence, as in "routing: fastest action: upstream `a` listed twice".
RoutingError RoutingError::bad_fastest_group(std::string_view reason) {
  return {C::BadFastestGroup, cat({"routing: fastest action: ", reason})};
}
RoutingError RoutingError::geosite_load(std::string_view path, std::string_view error) {
  return {C::GeositeLoad, cat({"routing: failed to load geosite `", path, "`: ", error})};
}
RoutingError RoutingError::unknown_geosite_tag(std::string_view tag) {
  return {C::UnknownGeositeTag, cat({"routing: match_geosite references unknown tag `", tag, "`"})};
}
// `error` already carries its own category, so the text after the path reads like "IoError: ..."
// or "InvalidDatabaseError: ...".
RoutingError RoutingError::geoip_load(std::string_view path, std::string_view error) {
  return {C::GeoipLoad, cat({"routing: failed to load geoip `", path, "`: ", error})};
}
RoutingError RoutingError::geoip_without_db() {
  return {C::GeoipWithoutDb, "routing: match_geoip used but `geoip_db_path` is not set"};
}
RoutingError RoutingError::invalid_country_code(std::string_view code) {
  return {C::InvalidCountryCode, cat({"routing: invalid ISO 3166-1 country code `", code, "` (expected two letters)"})};
}

}  // namespace vorn::routing
