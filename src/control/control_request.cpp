/*
 * Converts control requests between JSON text and the Request struct. Parsing reads "kind" first
 * and then just the key that kind needs, giving nullopt at the first mismatch instead of throwing.
 * Serializing writes the same names, so a new kind has to be added to both functions.
 */
#include "control/control_request.hpp"

#include "control/json_body.hpp"

namespace vorn::control {

std::optional<Request> parse_request(std::string_view text) {
  auto json = parse_json_body(text);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto kind = json.find("kind");
  if (kind == json.end() || !kind->is_string()) return std::nullopt;
  // A reference into json, valid because json outlives every comparison below.
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "ping") return Request::ping();
  if (k == "status") return Request::status();
  if (k == "quit") return Request::quit();
  if (k == "set_active") {
    auto active = json.find("active");
    if (active == json.end() || !active->is_boolean()) return std::nullopt;
    return Request::set_active(active->get<bool>());
  }
  if (k == "set_mode") {
    auto mode = json.find("mode");
    if (mode == json.end() || !mode->is_string()) return std::nullopt;
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "proxy") return Request::set_mode(ClientMode::Proxy);
    // Any other mode text falls through to the final nullopt, just like an unknown kind.
    if (m == "tun") return Request::set_mode(ClientMode::Tun);
  }
  return std::nullopt;
}

std::string serialize_request(const Request& request) {
  nlohmann::ordered_json json;
  switch (request.kind) {
    case Request::Kind::Ping: json["kind"] = "ping"; break;
    case Request::Kind::Status: json["kind"] = "status"; break;
    case Request::Kind::Quit: json["kind"] = "quit"; break;
    case Request::Kind::SetActive:
      json["kind"] = "set_active";
      json["active"] = request.active;
      break;
    case Request::Kind::SetMode:
      json["kind"] = "set_mode";
      json["mode"] = request.mode == ClientMode::Tun ? "tun" : "proxy";
      break;
  }
  // Only literals and a bool were stored, so dump cannot meet invalid UTF-8 and throw.
  return json.dump();
}

}  // namespace vorn::control
