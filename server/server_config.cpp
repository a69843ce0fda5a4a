#include "server/server_config.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include <toml.hpp>

#include "base/file_read.hpp"
#include "base/hex.hpp"
#include "base/toml_guard.hpp"
#include "base/utf8.hpp"

namespace vorn::server {
namespace {

using Value = toml::value;

constexpr std::array<std::string_view, 13> kKeys = {
    "listen", "users", "mode", "certificate_file", "private_key_file", "reality_private_key",
    "auth_skew_secs", "hello_retry_request", "handshake_timeout_secs", "advertise_connect_confirmation",
    "connect_timeout_secs", "masquerade", "faults"};
constexpr std::array<std::string_view, 8> kFaultKeys = {
    "delay_caps_ms", "withhold_caps", "wrong_first_control", "never_confirm_connect",
    "reset_streams", "close_after_bytes", "ignore_heartbeats", "refuse_auth"};

base::Unexpected<ServerConfigError> error(std::string text) { return base::fail(ServerConfigError{std::move(text)}); }

std::string where(const Value& v) { return "line " + std::to_string(v.location().line()) + ": "; }

std::string resolve(std::string_view base_dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return std::string(base_dir) + "/" + path;
}

std::optional<crypto::SecretArray<32>> parse_key_hex(std::string_view text) {
  crypto::SecretArray<32> key;
  if (!base::decode_hex(text, {key.data(), 32})) return std::nullopt;
  return key;
}

base::Result<std::string, ServerConfigError> get_string(const Value& v, std::string_view key) {
  if (!v.is_string()) return error(where(v) + "`" + std::string(key) + "` must be a string");
  return std::string(v.as_string().str);
}

base::Result<std::uint64_t, ServerConfigError> get_count(const Value& v, std::string_view key, std::uint64_t min,
                                                         std::uint64_t max) {
  if (!v.is_integer() || v.as_integer() < static_cast<std::int64_t>(min) ||
      v.as_integer() > static_cast<std::int64_t>(max))
    return error(where(v) + "`" + std::string(key) + "` must be an integer from " + std::to_string(min) + " to " +
                 std::to_string(max));
  return static_cast<std::uint64_t>(v.as_integer());
}

base::Result<bool, ServerConfigError> get_bool(const Value& v, std::string_view key) {
  if (!v.is_boolean()) return error(where(v) + "`" + std::string(key) + "` must be a boolean");
  return v.as_boolean();
}

// Reports unknown keys in document order, so the first mistake comes first.
template <std::size_t N>
std::optional<ServerConfigError> check_keys(const Value::table_type& table, const std::array<std::string_view, N>& keys,
                                            std::string_view prefix) {
  std::vector<std::pair<std::size_t, std::string>> unknown;
  for (const auto& [key, item] : table)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) unknown.emplace_back(item.location().line(), key);
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  std::string expected;
  for (auto k : keys) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
  return ServerConfigError{"line " + std::to_string(unknown.front().first) + ": unknown key `" + std::string(prefix) +
                           unknown.front().second + "`, expected one of " + expected};
}

// "a.b.c.d:port", "[v6]:port" or "name:port".
std::optional<MasqueradeOrigin> parse_origin(std::string_view text) {
  if (auto address = base::parse_socket_address(text)) return MasqueradeOrigin{address->ip.to_string(), address->port};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 253) return std::nullopt;
  const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  const bool name = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!name || port.empty() || port.size() > 5 || port.front() == '0' ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return std::nullopt;
  return MasqueradeOrigin{std::string(host), static_cast<std::uint16_t>(number)};
}

base::Result<ServerFaults, ServerConfigError> load_faults(const Value& v) {
  if (!v.is_table()) return error(where(v) + "`faults` must be a table");
  const auto& table = v.as_table();
  if (auto e = check_keys(table, kFaultKeys, "faults.")) return base::fail(std::move(*e));
  ServerFaults f;
  for (const auto& [key, item] : table) {
    const std::string name = "faults." + key;
    if (key == "delay_caps_ms" || key == "close_after_bytes") {
      auto n = get_count(item, name, 0, key == "delay_caps_ms" ? 600000 : std::uint64_t{1} << 50);
      if (!n) return base::fail(n.error());
      (key == "delay_caps_ms" ? f.delay_caps_ms : f.close_after_bytes) = *n;
      continue;
    }
    auto b = get_bool(item, name);
    if (!b) return base::fail(b.error());
    if (key == "withhold_caps") f.withhold_caps = *b;
    else if (key == "wrong_first_control") f.wrong_first_control = *b;
    else if (key == "never_confirm_connect") f.never_confirm_connect = *b;
    else if (key == "reset_streams") f.reset_streams = *b;
    else if (key == "ignore_heartbeats") f.ignore_heartbeats = *b;
    else f.refuse_auth = *b;
  }
  return f;
}

base::Result<ServerConfig, ServerConfigError> load(const Value& root, std::string_view base_dir) {
  const auto& table = root.as_table();
  if (auto e = check_keys(table, kKeys, "")) return base::fail(std::move(*e));
  auto find = [&](std::string_view key) -> const Value* {
    auto it = table.find(std::string(key));
    return it == table.end() ? nullptr : &it->second;
  };

  ServerConfig c;
  const Value* listen = find("listen");
  if (listen == nullptr) return error("missing key `listen`");
  auto listen_text = get_string(*listen, "listen");
  if (!listen_text) return base::fail(listen_text.error());
  auto address = base::parse_socket_address(*listen_text);
  if (!address) return error(where(*listen) + "`listen`: " + std::string(base::kInvalidSocketAddress) + ": `" + *listen_text + "`");
  c.listen = *address;

  const Value* users = find("users");
  if (users == nullptr) return error("missing key `users`");
  if (!users->is_array() || users->as_array().empty())
    return error(where(*users) + "`users` must be a non-empty array of UUID strings");
  for (const auto& u : users->as_array()) {
    auto text = get_string(u, "users");
    if (!text) return base::fail(text.error());
    auto uuid = crypto::parse_uuid(*text);
    if (!uuid) return error(where(u) + "`users`: " + std::string(crypto::InvalidUuid::kMessage));
    c.users.push_back(*uuid);
  }

  if (const Value* mode = find("mode")) {
    auto text = get_string(*mode, "mode");
    if (!text) return base::fail(text.error());
    if (*text == "standard") c.mode = ServerMode::Standard;
    else if (*text == "reality") c.mode = ServerMode::Reality;
    else return error(where(*mode) + "unknown mode `" + *text + "`, expected `standard` or `reality`");
  }

  const Value* cert = find("certificate_file");
  const Value* key = find("private_key_file");
  const Value* reality_key = find("reality_private_key");
  const Value* retry = find("hello_retry_request");
  if (c.mode == ServerMode::Standard) {
    if (cert == nullptr || key == nullptr)
      return error("standard mode needs `certificate_file` and `private_key_file`");
    if (reality_key != nullptr) return error(where(*reality_key) + "`reality_private_key` is only used in reality mode");
    if (retry != nullptr) return error(where(*retry) + "`hello_retry_request` is only available in reality mode");
    auto cert_text = get_string(*cert, "certificate_file");
    if (!cert_text) return base::fail(cert_text.error());
    auto key_text = get_string(*key, "private_key_file");
    if (!key_text) return base::fail(key_text.error());
    c.certificate_file = resolve(base_dir, *cert_text);
    c.private_key_file = resolve(base_dir, *key_text);
  } else {
    if (reality_key == nullptr) return error("reality mode needs `reality_private_key`");
    if (cert != nullptr) return error(where(*cert) + "`certificate_file` is only used in standard mode");
    if (key != nullptr) return error(where(*key) + "`private_key_file` is only used in standard mode");
    auto text = get_string(*reality_key, "reality_private_key");
    if (!text) return base::fail(text.error());
    c.reality_private_key = parse_key_hex(*text);
    // The key itself is never echoed back.
    if (!c.reality_private_key)
      return error(where(*reality_key) + "`reality_private_key` must be 64 hexadecimal digits");
    if (retry != nullptr) {
      auto v = get_bool(*retry, "hello_retry_request");
      if (!v) return base::fail(v.error());
      c.hello_retry_request = *v;
    }
  }

  if (const Value* skew = find("auth_skew_secs")) {
    auto v = get_count(*skew, "auth_skew_secs", 0, 86400);
    if (!v) return base::fail(v.error());
    c.auth_skew_secs = *v;
  }
  if (const Value* timeout = find("handshake_timeout_secs")) {
    auto v = get_count(*timeout, "handshake_timeout_secs", 1, 3600);
    if (!v) return base::fail(v.error());
    c.handshake_timeout_secs = *v;
  }
  if (const Value* confirm = find("advertise_connect_confirmation")) {
    auto v = get_bool(*confirm, "advertise_connect_confirmation");
    if (!v) return base::fail(v.error());
    c.advertise_connect_confirmation = *v;
  }
  if (const Value* timeout = find("connect_timeout_secs")) {
    auto v = get_count(*timeout, "connect_timeout_secs", 1, 300);
    if (!v) return base::fail(v.error());
    c.connect_timeout_secs = *v;
  }
  if (const Value* masquerade = find("masquerade")) {
    auto text = get_string(*masquerade, "masquerade");
    if (!text) return base::fail(text.error());
    c.masquerade = parse_origin(*text);
    if (!c.masquerade)
      return error(where(*masquerade) + "`masquerade` must be host:port (an IP address or a name, and a port from "
                                        "1 to 65535): `" + *text + "`");
  }
  if (const Value* faults = find("faults")) {
    auto f = load_faults(*faults);
    if (!f) return base::fail(f.error());
    c.faults = *f;
  }
  return c;
}

// The reader's messages span several lines; keep the first one.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.rfind("[error] ", 0) == 0) line.erase(0, 8);
  return line;
}

}  // namespace

base::Result<ServerConfig, ServerConfigError> parse_server_config(std::string_view text, std::string_view base_dir) {
  // The TOML reader overruns its buffer on some ill-formed UTF-8.
  if (auto bad = base::first_invalid_utf8(text))
    return error("configuration is not valid UTF-8 (invalid byte at offset " + std::to_string(*bad) + ")");
  // The schema nests two levels at most.
  if (base::toml_nesting_error(text, 16)) return error("TOML parse error: nesting too deep");
  Value root;
  try {
    std::istringstream in{std::string(text)};
    root = toml::parse(in, "config");
  } catch (const std::exception& e) {
    return error("TOML parse error: " + first_line(e.what()));
  }
  return load(root, base_dir);
}

base::Result<ServerConfig, ServerConfigError> read_server_config(const std::string& path) {
  auto read = base::read_whole_file(path);
  if (!read && read.error().opening)
    return error("cannot open configuration file `" + path + "`: " + read.error().text());
  if (!read) return error("cannot read configuration file `" + path + "`");
  const std::string& text = *read;
  const auto slash = path.rfind('/');
  return parse_server_config(text, slash == std::string::npos ? std::string_view{} : std::string_view(path).substr(0, slash));
}

}  // namespace vorn::server
