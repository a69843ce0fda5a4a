#include "server/server_config.hpp"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <tuple>

#include <toml.hpp>

#include "base/file_read.hpp"
#include "base/hex.hpp"
#include "base/toml_guard.hpp"
#include "base/toml_table.hpp"
#include "base/utf8.hpp"
#include "platform/path_syntax.hpp"

namespace vorn::server {
namespace {

using Value = toml::value;

base::Unexpected<ServerConfigError> error(std::string text) { return base::fail(ServerConfigError{std::move(text)}); }

// Needs a parsed value to point at, so messages about an absent key go out without this prefix.
std::string where(const Value& v) { return "line " + std::to_string(v.location().line()) + ": "; }

std::optional<crypto::SecretArray<32>> parse_key_hex(std::string_view text) {
  crypto::SecretArray<32> key;
  // The output span fixes the key at 32 bytes, two digits to a byte. The caller words the error,
  // because only it knows the line.
  if (!base::decode_hex(text, {key.data(), 32})) return std::nullopt;
  return key;
}

base::Result<std::string, ServerConfigError> get_string(const Value& v, std::string_view key) {
  if (!v.is_string()) return error(where(v) + "`" + std::string(key) + "` must be a string");
  return std::string(v.as_string().str);
}

base::Result<std::uint64_t, ServerConfigError> get_count(const Value& v, std::string_view key, std::uint64_t min,
                                                         std::uint64_t max) {
  // Both bounds are inclusive and compared as signed numbers, so -1 falls below a minimum of 0
  // instead of wrapping to a huge count. `max` must therefore fit in a signed 64-bit integer.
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

// The first key the loader never looked up, in document order, so the first
// mistake comes first.
std::optional<ServerConfigError> unknown_key(const base::TomlTable& table, std::string_view prefix) {
  // Relies on every find call for this table having been made already; a key looked up later would
  // still count as unread here and be reported as unknown.
  std::optional<std::pair<std::size_t, std::string>> first;
  for (const auto& [key, item] : table.unread()) {
    std::pair<std::size_t, std::string> at{item->location().line(), *key};
    // Pairs compare by line first and then by key, so two unknown keys on one line are settled
    // alphabetically, whatever order unread() yields them in.
    if (!first || at < *first) first = std::move(at);
  }
  if (!first) return std::nullopt;
  return ServerConfigError{"line " + std::to_string(first->first) + ": unknown key `" + std::string(prefix) +
                           first->second + "`, expected one of " + table.known_list()};
}

// "a.b.c.d:port", "[v6]:port" or "name:port".
std::optional<MasqueradeOrigin> parse_origin(std::string_view text) {
  // Address literals are tried first, since the name check below admits neither brackets nor
  // colons and would turn away an IPv6 host.
  if (auto address = base::parse_socket_address(text)) return MasqueradeOrigin{address->ip.to_string(), address->port};
  // The colon's index equals the host's length, so this one test covers a missing port, an empty
  // host and a host longer than 253 characters.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 253) return std::nullopt;
  const std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  const bool name = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // Digits only and at most five of them keep std::stoul from throwing. Refusing a leading zero
  // rules out port 0 as well as spellings such as "080".
  if (!name || port.empty() || port.size() > 5 || port.front() == '0' ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long number = std::stoul(std::string(port));
  // Five digits still reach 99999: "70000" gets this far, and the cast below would wrap it to
  // 4464.
  if (number > 65535) return std::nullopt;
  return MasqueradeOrigin{std::string(host), static_cast<std::uint16_t>(number)};
}

// Each switch is a counter with a ceiling or a flag.
struct FaultField {
  std::string_view key;
  // Exactly one of `count` and `flag` is set in a row. load_faults tests `count` and otherwise
  // goes through `flag`, so a row with neither would use a null member pointer. `max` matters only
  // for counters.
  std::uint64_t ServerFaults::*count = nullptr;
  std::uint64_t max = 0;
  bool ServerFaults::*flag = nullptr;
};
constexpr FaultField kFaultFields[] = {
    {"delay_caps_ms", &ServerFaults::delay_caps_ms, 600000},
    {"withhold_caps", nullptr, 0, &ServerFaults::withhold_caps},
    {"wrong_first_control", nullptr, 0, &ServerFaults::wrong_first_control},
    {"never_confirm_connect", nullptr, 0, &ServerFaults::never_confirm_connect},
    {"reset_streams", nullptr, 0, &ServerFaults::reset_streams},
    {"close_after_bytes", &ServerFaults::close_after_bytes, std::uint64_t{1} << 50},
    {"ignore_heartbeats", nullptr, 0, &ServerFaults::ignore_heartbeats},
    {"refuse_auth", nullptr, 0, &ServerFaults::refuse_auth},
    {"ignore_udp_probes", nullptr, 0, &ServerFaults::ignore_udp_probes},
};

base::Result<ServerFaults, ServerConfigError> load_faults(const Value& v) {
  if (!v.is_table()) return error(where(v) + "`faults` must be a table");
  base::TomlTable table(v);
  // Called only to mark the known keys as read, so the result is dropped; the values are taken in
  // the loop below.
  for (const FaultField& field : kFaultFields) table.find(field.key);
  if (auto e = unknown_key(table, "faults.")) return base::fail(std::move(*e));
  ServerFaults f;
  // Judged in the reader's own table order, which decides which of several
  // bad values is reported.
  for (const auto& entry : v.as_table()) {
    // Named, not a structured binding: clang 14 cannot capture those in the
    // lambda below.
    const std::string& key = entry.first;
    const Value& item = entry.second;
    // The result is used without a comparison to the end because unknown_key has already turned
    // away any key that has no row. This loop has to stay after that check.
    const FaultField& field = *std::find_if(std::begin(kFaultFields), std::end(kFaultFields),
                                            [&](const FaultField& known) { return known.key == key; });
    const std::string name = "faults." + key;
    if (field.count != nullptr) {
      auto n = get_count(item, name, 0, field.max);
      if (!n) return base::fail(n.error());
      // The member pointer selects which field of `f` to write; switches absent from the table
      // keep their defaults.
      f.*field.count = *n;
    } else {
      auto b = get_bool(item, name);
      if (!b) return base::fail(b.error());
      f.*field.flag = *b;
    }
  }
  return f;
}

// Each `[limits]` key with where it goes; "…_per_user" keys beside them.
struct LimitField {
  std::string_view key;
  Held kind;
  bool per_user;
};
constexpr LimitField kLimitFields[] = {
    {"streams_per_user", Held::Stream, true},           {"target_sockets_per_user", Held::TargetSocket, true},
    {"associations_per_user", Held::Association, true}, {"streams", Held::Stream, false},
    {"target_sockets", Held::TargetSocket, false},      {"associations", Held::Association, false},
};

base::Result<LimitSettings, ServerConfigError> load_limits(const Value& v) {
  if (!v.is_table()) return error(where(v) + "`limits` must be a table");
  base::TomlTable table(v);
  std::vector<const Value*> found;
  for (const LimitField& field : kLimitFields) found.push_back(table.find(field.key));
  const Value* handshakes = table.find("handshakes");
  if (auto e = unknown_key(table, "limits.")) return base::fail(std::move(*e));
  LimitSettings limits;
  if (handshakes != nullptr) {
    auto n = get_count(*handshakes, "limits.handshakes", 1, 1000000);
    if (!n) return base::fail(n.error());
    limits.handshakes = *n;
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] == nullptr) continue;
    const LimitField& field = kLimitFields[i];
    auto n = get_count(*found[i], "limits." + std::string(field.key), 1, 1000000);
    if (!n) return base::fail(n.error());
    auto& slot = field.per_user ? limits.per_user : limits.per_server;
    slot[static_cast<std::size_t>(field.kind)] = *n;
  }
  return limits;
}

base::Result<ServerConfig, ServerConfigError> load(const Value& root, std::string_view base_dir) {
  // Every key is looked up before any is judged, so an unknown key is
  // reported ahead of a bad value.
  base::TomlTable table(root);
  const Value* listen = table.find("listen");
  const Value* users = table.find("users");
  const Value* mode = table.find("mode");
  const Value* cert = table.find("certificate_file");
  const Value* key = table.find("private_key_file");
  const Value* reality_key = table.find("reality_private_key");
  const Value* skew = table.find("auth_skew_secs");
  const Value* retry = table.find("hello_retry_request");
  const Value* handshake_timeout = table.find("handshake_timeout_secs");
  const Value* confirm = table.find("advertise_connect_confirmation");
  const Value* connect_timeout = table.find("connect_timeout_secs");
  const Value* flow_control = table.find("stream_flow_control");
  const Value* reply_copies = table.find("native_udp_reply_copies");
  const Value* reply_copy_gap = table.find("native_udp_reply_copy_gap_us");
  const Value* udp_probe = table.find("native_udp_probe");
  const Value* masquerade = table.find("masquerade");
  const Value* masquerade_tls = table.find("masquerade_tls");
  const Value* replay_cache = table.find("replay_cache_size");
  const Value* masquerade_name = table.find("masquerade_server_name");
  const Value* allow_private = table.find("allow_private_targets");
  const Value* allow_loopback = table.find("allow_loopback_targets");
  const Value* limits = table.find("limits");
  const Value* faults = table.find("faults");
  if (auto e = unknown_key(table, "")) return base::fail(std::move(*e));

  ServerConfig c;
  if (listen == nullptr) return error("missing key `listen`");
  auto listen_text = get_string(*listen, "listen");
  if (!listen_text) return base::fail(listen_text.error());
  auto address = base::parse_socket_address(*listen_text);
  if (!address)
    return error(where(*listen) + "`listen`: " + std::string(base::kInvalidSocketAddress) + ": `" + *listen_text + "`");
  c.listen = *address;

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

  if (mode != nullptr) {
    auto text = get_string(*mode, "mode");
    if (!text) return base::fail(text.error());
    if (*text == "standard") c.mode = ServerMode::Standard;
    else if (*text == "reality") c.mode = ServerMode::Reality;
    else return error(where(*mode) + "unknown mode `" + *text + "`, expected `standard` or `reality`");
  }

  if (c.mode == ServerMode::Standard) {
    if (cert == nullptr || key == nullptr)
      return error("standard mode needs `certificate_file` and `private_key_file`");
    if (reality_key != nullptr)
      return error(where(*reality_key) + "`reality_private_key` is only used in reality mode");
    if (retry != nullptr) return error(where(*retry) + "`hello_retry_request` is only available in reality mode");
    auto cert_text = get_string(*cert, "certificate_file");
    if (!cert_text) return base::fail(cert_text.error());
    auto key_text = get_string(*key, "private_key_file");
    if (!key_text) return base::fail(key_text.error());
    c.certificate_file = platform::resolve_beside(base_dir, *cert_text);
    c.private_key_file = platform::resolve_beside(base_dir, *key_text);
  } else {
    if (reality_key == nullptr) return error("reality mode needs `reality_private_key`");
    if (cert != nullptr) return error(where(*cert) + "`certificate_file` is only used in standard mode");
    if (key != nullptr) return error(where(*key) + "`private_key_file` is only used in standard mode");
    if (masquerade_tls != nullptr)
      return error(where(*masquerade_tls) +
                   "`masquerade_tls` is only used in standard mode (in reality mode `masquerade` is the TLS port)");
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

  if (skew != nullptr) {
    auto v = get_count(*skew, "auth_skew_secs", 0, 86400);
    if (!v) return base::fail(v.error());
    c.auth_skew_secs = *v;
  }
  if (handshake_timeout != nullptr) {
    auto v = get_count(*handshake_timeout, "handshake_timeout_secs", 1, 3600);
    if (!v) return base::fail(v.error());
    c.handshake_timeout_secs = *v;
  }
  if (confirm != nullptr) {
    auto v = get_bool(*confirm, "advertise_connect_confirmation");
    if (!v) return base::fail(v.error());
    c.advertise_connect_confirmation = *v;
  }
  if (connect_timeout != nullptr) {
    auto v = get_count(*connect_timeout, "connect_timeout_secs", 1, 300);
    if (!v) return base::fail(v.error());
    c.connect_timeout_secs = *v;
  }
  if (flow_control != nullptr) {
    auto v = get_bool(*flow_control, "stream_flow_control");
    if (!v) return base::fail(v.error());
    c.stream_flow_control = *v;
  }
  if (reply_copies != nullptr) {
    auto v = get_bool(*reply_copies, "native_udp_reply_copies");
    if (!v) return base::fail(v.error());
    c.native_udp_reply_copies = *v;
  }
  if (reply_copy_gap != nullptr) {
    auto v = get_count(*reply_copy_gap, "native_udp_reply_copy_gap_us", 0, 20000);
    if (!v) return base::fail(v.error());
    c.native_udp_reply_copy_gap_us = *v;
  }
  if (udp_probe != nullptr) {
    auto v = get_bool(*udp_probe, "native_udp_probe");
    if (!v) return base::fail(v.error());
    c.native_udp_probe = *v;
  }
  for (auto [value, name, slot] : {std::tuple{masquerade, "masquerade", &c.masquerade},
                                   std::tuple{masquerade_tls, "masquerade_tls", &c.masquerade_tls}}) {
    if (value == nullptr) continue;
    auto text = get_string(*value, name);
    if (!text) return base::fail(text.error());
    *slot = parse_origin(*text);
    if (!*slot)
      return error(where(*value) + "`" + name +
                   "` must be host:port (an IP address or a name, and a port from "
                   "1 to 65535): `" +
                   *text + "`");
  }
  if (replay_cache != nullptr) {
    auto v = get_count(*replay_cache, "replay_cache_size", 1, 10000000);
    if (!v) return base::fail(v.error());
    c.replay_cache_size = *v;
  }
  if (masquerade_name != nullptr) {
    if (c.mode != ServerMode::Reality || !c.masquerade)
      return error(where(*masquerade_name) + "`masquerade_server_name` is only used in reality mode with `masquerade`");
    auto text = get_string(*masquerade_name, "masquerade_server_name");
    if (!text) return base::fail(text.error());
    c.masquerade_server_name = *text;
  }
  for (auto [value, name, flag] : {std::tuple{allow_private, "allow_private_targets", &c.allow_private_targets},
                                   std::tuple{allow_loopback, "allow_loopback_targets", &c.allow_loopback_targets}}) {
    if (value == nullptr) continue;
    auto v = get_bool(*value, name);
    if (!v) return base::fail(v.error());
    *flag = *v;
  }
  if (limits != nullptr) {
    auto l = load_limits(*limits);
    if (!l) return base::fail(l.error());
    c.limits = *l;
  }
  if (faults != nullptr) {
    auto f = load_faults(*faults);
    if (!f) return base::fail(f.error());
    c.faults = *f;
  }
  return c;
}

// The reader's messages span several lines; keep the first one.
std::string first_line(const std::string& text) {
  // Without a newline find returns npos, and substr then keeps the whole text.
  std::string line = text.substr(0, text.find('\n'));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; 8 is the length of "[error] ".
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
    // The parser reports bad input by throwing; the catch turns that into the same error result
    // the other checks give.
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
  return parse_server_config(text, platform::parent_directory(path));
}

}  // namespace vorn::server
