// Control requests: one JSON object tagged by "kind". Unknown keys are
// ignored; a missing or wrongly typed key makes the request unparsable.
#pragma once

#include <optional>
#include <string_view>

namespace vorn::control {

enum class ClientMode { Proxy, Tun };

struct Request {
  enum class Kind { Ping, Status, SetActive, SetMode, Quit };

  Kind kind = Kind::Ping;
  bool active = false;                  // SetActive
  ClientMode mode = ClientMode::Proxy;  // SetMode

  static Request ping() { return {Kind::Ping}; }
  static Request status() { return {Kind::Status}; }
  static Request set_active(bool on) { return {Kind::SetActive, on}; }
  static Request set_mode(ClientMode m) { return {Kind::SetMode, false, m}; }
  static Request quit() { return {Kind::Quit}; }
  friend bool operator==(const Request&, const Request&) = default;
};

// One JSON value, white space around it allowed, nothing after it.
std::optional<Request> parse_request(std::string_view json);

// Compact JSON, as a companion program sends it.
std::string serialize_request(const Request& request);

}  // namespace vorn::control
