#include "control/control_response.hpp"

#include <cmath>

#include "control/json_body.hpp"

namespace vorn::control {
namespace {

using ordered = nlohmann::ordered_json;

ordered optional_text(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); }
// Measured milliseconds, rounded to 0.01 ms: enough for a view, and short.
ordered optional_number(const std::optional<double>& v) {
  return v ? ordered(std::round(*v * 100) / 100) : ordered(nullptr);
}

// A round-trip history, a lost sample as null.
template <typename History>
ordered history_json(const History& history) {
  ordered out = ordered::array();
  for (const auto& v : history) out.push_back(optional_number(v));
  return out;
}

ordered status_json(const StatusReport& r) {
  ordered j;
  j["kind"] = "status";
  j["active"] = r.active;
  j["mode"] = r.mode;
  j["default_action"] = r.default_action;
  ordered ups = ordered::array();
  for (const auto& u : r.upstreams) {
    ordered e;
    e["id"] = u.id;
    e["server"] = u.server;
    e["warm_connections"] = u.warm_connections;
    e["last_error"] = optional_text(u.last_error);
    e["tls_mode"] = u.tls_mode;
    e["heartbeat_rtt_ms"] = optional_number(u.heartbeat_rtt_ms);
    e["jitter_ms"] = optional_number(u.jitter_ms);
    e["loss_pct"] = u.loss_pct;
    e["rtt_history"] = history_json(u.rtt_history);
    if (!u.udp_rtt_history.empty()) {
      e["udp_rtt_ms"] = optional_number(u.udp_rtt_ms);
      e["udp_jitter_ms"] = optional_number(u.udp_jitter_ms);
      e["udp_loss_pct"] = u.udp_loss_pct;
      e["udp_rtt_history"] = history_json(u.udp_rtt_history);
    }
    e["state"] = u.state;
    e["bytes_sent"] = u.bytes_sent;
    e["bytes_received"] = u.bytes_received;
    ups.push_back(std::move(e));
  }
  j["upstreams"] = std::move(ups);
  j["active_upstream_id"] = optional_text(r.active_upstream_id);
  ordered counters = ordered::object();
  for (std::size_t i = 0; i < base::kCounterCount; ++i)
    counters[std::string(base::kCounterNames[i])] = r.transport_counters[i];
  j["transport_counters"] = std::move(counters);
  j["playlift_warning"] = optional_text(r.playlift_warning);
  ordered flows = ordered::array();
  for (const auto& f : r.flows) {
    ordered e;
    e["id"] = f.id;
    e["program"] = f.program;
    e["destination"] = f.destination;
    e["path"] = f.path;
    e["bytes_sent"] = f.bytes_sent;
    e["bytes_received"] = f.bytes_received;
    flows.push_back(std::move(e));
  }
  j["flows"] = std::move(flows);
  return j;
}

// Reads an optional text field: absent or null is nullopt, other types fail.
bool read_optional_text(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  // When the key is absent or null, out is left untouched, so callers pass in a fresh, empty
  // optional.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Reads a required field; T decides which JSON type is accepted, and out changes only on success.
// A type other than bool or std::string is taken to be an unsigned number.
template <typename T>
bool read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    // The library stores integers as signed or unsigned, so a non-negative signed one passes too.
    // 5 is accepted, while -1 and 1.5 are refused before get could convert them.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0)) return false;
  }
  out = it->template get<T>();
  return true;
}

// Absent or null is nullopt; a number is read; other types fail.
bool read_optional_number(const nlohmann::json& j, const char* key, std::optional<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// A round-trip history: absent reads as empty; null entries are losses.
bool read_history(const nlohmann::json& e, const char* key, std::vector<std::optional<double>>& out) {
  auto h = e.find(key);
  if (h == e.end()) return true;
  if (!h->is_array()) return false;
  for (const auto& v : *h) {
    if (v.is_null()) {
      out.emplace_back(std::nullopt);
    } else if (v.is_number()) {
      out.emplace_back(v.get<double>());
    } else {
      return false;
    }
  }
  return true;
}

bool read_measures(const nlohmann::json& e, UpstreamStatus& u) {
  if (!read_optional_number(e, "heartbeat_rtt_ms", u.heartbeat_rtt_ms) ||
      !read_optional_number(e, "jitter_ms", u.jitter_ms))
    return false;
  std::optional<double> loss;
  if (!read_optional_number(e, "loss_pct", loss)) return false;
  u.loss_pct = loss.value_or(0);
  if (!read_history(e, "rtt_history", u.rtt_history)) return false;
  std::optional<double> udp_loss;
  if (!read_optional_number(e, "udp_rtt_ms", u.udp_rtt_ms) ||
      !read_optional_number(e, "udp_jitter_ms", u.udp_jitter_ms) ||
      !read_optional_number(e, "udp_loss_pct", udp_loss) || !read_history(e, "udp_rtt_history", u.udp_rtt_history))
    return false;
  u.udp_loss_pct = udp_loss.value_or(0);
  if (e.contains("state") && !read(e, "state", u.state)) return false;
  if (e.contains("bytes_sent") && !read(e, "bytes_sent", u.bytes_sent)) return false;
  if (e.contains("bytes_received") && !read(e, "bytes_received", u.bytes_received)) return false;
  return true;
}

std::optional<StatusReport> parse_status(const nlohmann::json& j) {
  StatusReport r;
  if (!read(j, "active", r.active) || !read(j, "mode", r.mode) || !read(j, "default_action", r.default_action))
    return std::nullopt;
  auto ups = j.find("upstreams");
  if (ups == j.end() || !ups->is_array()) return std::nullopt;
  for (const auto& e : *ups) {
    if (!e.is_object()) return std::nullopt;
    UpstreamStatus u;
    if (!read(e, "id", u.id) || !read(e, "server", u.server) || !read(e, "warm_connections", u.warm_connections) ||
        !read_optional_text(e, "last_error", u.last_error) || !read(e, "tls_mode", u.tls_mode))
      return std::nullopt;
    // Added later: a client that does not send them reads as unmeasured.
    if (!read_measures(e, u)) return std::nullopt;
    r.upstreams.push_back(std::move(u));
  }
  if (!read_optional_text(j, "active_upstream_id", r.active_upstream_id)) return std::nullopt;
  auto counters = j.find("transport_counters");
  if (counters == j.end() || !counters->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < base::kCounterCount; ++i) {
    if (!read(*counters, std::string(base::kCounterNames[i]).c_str(), r.transport_counters[i])) return std::nullopt;
  }
  if (!read_optional_text(j, "playlift_warning", r.playlift_warning)) return std::nullopt;
  if (auto flows = j.find("flows"); flows != j.end()) {
    if (!flows->is_array()) return std::nullopt;
    for (const auto& e : *flows) {
      FlowStatus f;
      if (!e.is_object() || !read(e, "id", f.id) || !read(e, "program", f.program) ||
          !read(e, "destination", f.destination) || !read(e, "path", f.path) || !read(e, "bytes_sent", f.bytes_sent) ||
          !read(e, "bytes_received", f.bytes_received))
        return std::nullopt;
      r.flows.push_back(std::move(f));
    }
  }
  return r;
}

}  // namespace

std::string serialize_response(const ControlResponse& response) {
  ordered j;
  switch (response.kind) {
    case ControlResponse::Kind::Pong: j["kind"] = "pong"; break;
    case ControlResponse::Kind::Ok: j["kind"] = "ok"; break;
    case ControlResponse::Kind::Err:
      j["kind"] = "err";
      j["message"] = response.message;
      break;
    // Replaces the whole object, as status_json writes its own "kind".
    case ControlResponse::Kind::Status: j = status_json(response.status); break;
  }
  // Ids and servers come from the configuration file, which is UTF-8 checked;
  // replacement keeps a stray byte from ever making the reply unwritable.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ControlResponse> parse_response(std::string_view text) {
  auto j = parse_json_body(text);
  // Malformed text arrives as a discarded value, not an exception, and has to be ruled out before
  // any lookup.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::string kind;
  if (!read(j, "kind", kind)) return std::nullopt;
  if (kind == "pong") return ControlResponse::pong();
  if (kind == "ok") return ControlResponse::ok();
  if (kind == "err") {
    std::string message;
    if (!read(j, "message", message)) return std::nullopt;
    return ControlResponse::err(std::move(message));
  }
  if (kind == "status") {
    auto status = parse_status(j);
    if (!status) return std::nullopt;
    return ControlResponse::with_status(std::move(*status));
  }
  return std::nullopt;
}

}  // namespace vorn::control
