#include "client/config/config_load.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <tuple>

#include <toml.hpp>

#include "base/file_read.hpp"
#include "base/toml_guard.hpp"
#include "base/toml_table.hpp"
#include "base/utf8.hpp"

namespace vorn::client {
namespace {

using Value = toml::value;

// The article is part of the name, so that type_error can write "expected a string, found an
// integer". The four date and time types share one name, and an empty value falls to the default.
std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case toml::value_t::boolean: return "a boolean";
    case toml::value_t::integer: return "an integer";
    case toml::value_t::floating: return "a float";
    case toml::value_t::string: return "a string";
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time: return "a date-time";
    case toml::value_t::array: return "an array";
    case toml::value_t::table: return "a table";
    default: return "nothing";
  }
}

// The integer as written in the file.
std::string integer_text(const Value& v) {
  // Columns count from 1 and the region is the token's length: for `mtu = 1500` the column is 7
  // and the region 4, so substr(6, 4) gives "1500".
  const toml::source_location loc = v.location();
  const std::string& line = loc.line_str();
  // An unusable column gives an empty string, which the integer read takes as "no source text" and
  // then skips its check on the written digits. The test also keeps substr from throwing.
  if (loc.column() == 0 || loc.column() > line.size()) return {};
  return line.substr(loc.column() - 1, loc.region());
}

std::string position_of(const toml::source_location& loc) {
  return "line " + std::to_string(loc.line()) + ", column " + std::to_string(loc.column());
}

// Collects the first error; every reader step is a no-op once one is set, so
// the load reads top to bottom without checking after each call.
struct Loader {
  // The one outcome of the load. While it is set, Table::find returns null and the typed reads
  // leave their targets alone.
  std::optional<ConfigError> error;

  bool failed() const { return error.has_value(); }
  // Keeps the earliest error: a later call changes nothing. Only replace_at overwrites, and only
  // the Table destructor uses it that way.
  void fail_at(const Value& v, const std::string& message) {
    if (!error) replace_at(v, message);
  }
  void replace_at(const Value& v, const std::string& message) {
    error = ConfigError{ConfigError::Kind::Parse, "TOML parse error at " + position_of(v.location()) + ": " + message};
  }
};

// One table of the schema: reads typed fields, knows its path for messages,
// and accepts exactly the keys it reads.
class Table {
 public:
  // Keeps a reference to the loader, which must outlive the table. Whether the load had already
  // failed is noted here, because the destructor can't tell later if an error came before this
  // table or from inside it.
  Table(Loader& loader, const Value& v, std::string path)
      : loader_(loader), table_(v), path_(std::move(path)), failed_before_(loader.failed()) {}
  // The destructor reports unread keys, so a copy with its own record of reads would report a
  // second time.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // A key the table never read is reported when it closes, and that error
  // outranks any met while reading the table (a misspelt key explains them).
  ~Table() {
    // An error from before this table was opened stands. Otherwise inner tables close before outer
    // ones, so when both hold unknown keys the outer table writes last and its key is the one
    // reported.
    if (failed_before_) return;
    const Value* first = nullptr;
    const std::string* first_key = nullptr;
    for (const auto& [key, item] : table_.unread()) {
      auto pos = std::make_tuple(item->location().line(), item->location().column());
      if (first == nullptr || pos < std::make_tuple(first->location().line(), first->location().column())) {
        first = item;
        first_key = key;
      }
    }
    // Uses replace_at because fail_at would keep an error met while reading this table.
    if (first != nullptr)
      loader_.replace_at(*first,
                         "unknown field `" + *first_key + "`" + in() + ", expected one of " + table_.known_list());
  }

  // Reads are no-ops once the load has failed, but still mark `key` as known.
  const Value* find(std::string_view key) {
    // The lookup must come before the failure test, since it is what marks the key as known.
    // Skipping it after an error would make valid keys show up as unknown when the table closes.
    const Value* v = table_.find(key);
    return loader_.failed() ? nullptr : v;
  }

  const Value* require(std::string_view key) {
    const Value* v = find(key);
    // Null from find means either an absent key or a load that has already failed, and only the
    // first is a missing field. With no value to point at, the error takes the position of the
    // enclosing table.
    if (v == nullptr && !loader_.failed())
      loader_.fail_at(table_.value(), "missing field `" + std::string(key) + "`" + in());
    return v;
  }

  // Typed reads: absent keys keep the default already in `out`.
  void get(std::string_view key, bool& out) {
    if (const Value* v = find(key)) read(*v, key, out);
  }
  void get(std::string_view key, std::string& out, bool required = false) {
    if (const Value* v = required ? require(key) : find(key)) read(*v, key, out);
  }
  template <typename T>
  void get(std::string_view key, std::optional<T>& out) {
    if (const Value* v = find(key)) {
      // Reads into a plain T, so the same read overloads serve optional and required fields. The
      // optional stays unset when the key is absent.
      T item{};
      read(*v, key, item);
      out = std::move(item);
    }
  }
  template <typename T>
  void get(std::string_view key, std::vector<T>& out) {
    const Value* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return type_error(*v, key, "an array");
    // Elements gather in a local list, so `out` changes only once they have all been read. A
    // present array replaces the default list instead of adding to it, and an empty array clears
    // it.
    std::vector<T> items;
    for (const auto& element : v->as_array()) {
      T item{};
      // Element errors name the array's key but carry the element's own position.
      read(element, key, item);
      if (loader_.failed()) return;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
  template <typename T>
  requires std::is_unsigned_v<T> &&(!std::is_same_v<T, bool>)void get(std::string_view key, T& out) {
    // std::is_unsigned_v is true for bool as well, so the constraint excludes it and leaves
    // booleans to their own overload.
    if (const Value* v = find(key)) read(*v, key, out);
  }

  const std::string& path() const { return path_; }
  Loader& loader() const { return loader_; }

  void type_error(const Value& v, std::string_view key, std::string_view expected) const {
    loader_.fail_at(v, "invalid type for `" + std::string(key) + "`" + in() + ": expected " + std::string(expected) +
                           ", found " + std::string(type_name(v)));
  }
  void value_error(const Value& v, std::string_view key, const std::string& why) const {
    loader_.fail_at(v, "invalid value for `" + std::string(key) + "`" + in() + ": " + why);
  }

 private:
  // Ends a field's name in messages, as in "missing field `id` in `upstreams[0]`". The root table
  // has an empty path and adds nothing.
  std::string in() const { return path_.empty() ? std::string() : " in `" + path_ + "`"; }

  void read(const Value& v, std::string_view key, bool& out) const {
    if (!v.is_boolean()) return type_error(v, key, "a boolean");
    out = v.as_boolean();
  }
  void read(const Value& v, std::string_view key, std::string& out) const {
    if (!v.is_string()) return type_error(v, key, "a string");
    out = v.as_string().str;
  }
  template <typename T>
  requires std::is_unsigned_v<T> &&
      (!std::is_same_v<T, bool>)void read(const Value& v, std::string_view key, T& out) const {
    // A float is rejected even when it is whole: 5.0 is a type error and is never converted.
    if (!v.is_integer()) return type_error(v, key, "an unsigned integer");
    auto n = v.as_integer();
    // TOML integers are signed 64-bit; the reader saturates wider ones.
    if (std::string text = integer_text(v); !text.empty() && !base::toml_integer_fits(text)) {
      return value_error(v, key, text + " is out of range for a TOML integer (64-bit signed)");
    }
    // The sign is tested before the cast because -1 would become the largest 64-bit value and pass
    // as a uint64 field. For a 16-bit field, 65535 is accepted and 70000 fails with the range
    // "0..65535" in the message.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
      return value_error(v, key,
                         std::to_string(n) + " is out of range for an unsigned " + std::to_string(sizeof(T) * 8) +
                             "-bit integer (0.." + std::to_string(std::numeric_limits<T>::max()) + ")");
    }
    out = static_cast<T>(n);
  }
  void read(const Value& v, std::string_view key, base::SocketAddress& out) const {
    if (!v.is_string()) return type_error(v, key, "a socket address string");
    // The address is parsed while loading, so malformed text is reported with its line and column
    // and the config field holds a ready address.
    auto parsed = base::parse_socket_address(v.as_string().str);
    if (!parsed) return value_error(v, key, std::string(base::kInvalidSocketAddress));
    out = *parsed;
  }
  void read(const Value& v, std::string_view key, asio::ip::address& out) const {
    if (!v.is_string()) return type_error(v, key, "an IP address string");
    auto parsed = base::parse_ip_address(v.as_string().str);
    if (!parsed) return value_error(v, key, std::string(base::kInvalidIpAddress));
    out = *parsed;
  }

  Loader& loader_;
  base::TomlTable table_;
  std::string path_;
  // Set once by the constructor and read only by the destructor.
  bool failed_before_;
};

// A nested table value, or a type error when the key holds something else.
const Value* sub_table(Table& parent, std::string_view key, bool required) {
  // Both paths mark the key as known. Null means absent, wrong type or already failed, so callers
  // simply skip the section and let the loader carry any error.
  const Value* v = required ? parent.require(key) : parent.find(key);
  if (v != nullptr && !v->is_table()) {
    parent.type_error(*v, key, "a table");
    return nullptr;
  }
  return v;
}

std::string join_path(const std::string& parent, std::string_view key) {
  // Joins with a dot except at the root: "routing.rules[2]" and "action" give
  // "routing.rules[2].action", while an empty parent gives "action" alone.
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// An array of tables ([[name]]), each entry read by `load` with its path
// ("name[i]") for messages.
template <typename T, typename LoadFn>
void load_table_array(Table& parent, std::string_view key, const std::string& path, std::vector<T>& out, LoadFn load) {
  // Entries are appended in file order, and an absent key adds none.
  const Value* v = parent.find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return parent.type_error(*v, key, "an array of tables");
  std::size_t i = 0;
  for (const auto& item : v->as_array()) {
    // An array may mix types, so each entry is checked before `load` wraps it in a Table.
    if (!item.is_table()) return parent.type_error(item, key, "an array of tables");
    // Indexes count from 0, so the second [[upstreams]] block is reported as "upstreams[1]". A
    // failed entry is appended too, which does no harm because parse_config_text drops the whole
    // config on error.
    out.push_back(load(parent.loader(), item, path + "[" + std::to_string(i++) + "]"));
    if (parent.loader().failed()) return;
  }
}

routing::ActionConfig load_action(Loader& loader, const Value& v, std::string path) {
  routing::ActionConfig a;
  Table t(loader, v, std::move(path));
  t.get("kind", a.kind, true);
  t.get("upstream", a.upstream);
  t.get("upstreams", a.upstreams);
  return a;
}

routing::RuleConfig load_rule(Loader& loader, const Value& v, std::string path) {
  routing::RuleConfig r;
  // The path is copied here, not moved as in load_action, because it is needed again below to
  // build the action's path.
  Table t(loader, v, path);
  t.get("match_domain_exact", r.match_domain_exact);
  t.get("match_domain_suffix", r.match_domain_suffix);
  t.get("match_cidr", r.match_cidr);
  t.get("match_port", r.match_port);
  t.get("match_process_name", r.match_process_name);
  t.get("match_geosite", r.match_geosite);
  t.get("match_geoip", r.match_geoip);
  // A rule without an action fails the load, while the match fields above are optional.
  if (const Value* a = sub_table(t, "action", true)) r.action = load_action(loader, *a, join_path(path, "action"));
  return r;
}

routing::RoutingConfig load_routing(Loader& loader, const Value& v) {
  routing::RoutingConfig r;
  Table t(loader, v, "routing");
  // Once [routing] is present it must have a default action; leaving out the whole section is
  // fine.
  if (const Value* a = sub_table(t, "default_action", true))
    r.default_action = load_action(loader, *a, "routing.default_action");
  load_table_array(t, "rules", "routing.rules", r.rules, load_rule);
  t.get("strict", r.strict);
  t.get("geosite_files", r.geosite_files);
  t.get("geoip_db_path", r.geoip_db_path);
  return r;
}

dns::DnsConfig load_dns(Loader& loader, const Value& v) {
  dns::DnsConfig d;
  Table t(loader, v, "dns");
  // No address check is made here. The validator parses this value itself, and only when the
  // tunnel is enabled.
  t.get("listen", d.listen);
  t.get("upstream_direct", d.upstream_direct);
  t.get("upstream_proxy", d.upstream_proxy);
  t.get("fake_ip_capacity", d.fake_ip_capacity);
  t.get("fake_ip_ttl_secs", d.fake_ip_ttl_secs);
  t.get("fake_direct", d.fake_direct);
  t.get("split_direct_real_dns", d.split_direct_real_dns);
  t.get("geo_local_suffixes", d.geo_local_suffixes);
  t.get("upstream_geo_local", d.upstream_geo_local);
  return d;
}

TunConfig load_tun(Loader& loader, const Value& v) {
  TunConfig c;
  Table t(loader, v, "tun");
  t.get("enabled", c.enabled);
  t.get("interface_name", c.interface_name);
  t.get("address", c.address);
  t.get("mtu", c.mtu);
  t.get("bypass_routes", c.bypass_routes);
  t.get("dns_servers", c.dns_servers);
  t.get("split_direct", c.split_direct);
  t.get("block_untunneled", c.block_untunneled);
  t.get("allow_lan", c.allow_lan);
  return c;
}

UpstreamConfig load_upstream(Loader& loader, const Value& v, std::string path) {
  UpstreamConfig u;
  Table t(loader, v, std::move(path));
  // These four keys must be present, but an empty string still satisfies `required`.
  t.get("id", u.id, true);
  t.get("server", u.server, true);
  t.get("sni", u.sni, true);
  t.get("uuid", u.uuid, true);
  t.get("verify_cert", u.verify_cert);
  // Taken as free text and checked by check_upstream_mode, so an unknown mode is reported as a
  // validation error without a position.
  t.get("mode", u.mode);
  t.get("masquerade_domain", u.masquerade_domain);
  t.get("reality_public_key", u.reality_public_key);
  t.get("trusted_cert_der_path", u.trusted_cert_der_path);
  return u;
}

template <typename E>
void get_enum(Table& t, std::string_view key, E& out, std::initializer_list<std::pair<std::string_view, E>> names) {
  // An absent key keeps the default in `out`, and so does an unknown name.
  const Value* v = t.find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return t.type_error(*v, key, "a string");
  const std::string& text = v->as_string().str;
  std::string variants;
  // Names must match exactly, including case. The list of variants is built along the way and is
  // complete only when nothing matched: "warn" for the oversized policy gives "unknown variant
  // `warn`, expected one of `log`, `drop`".
  for (const auto& [name, value] : names) {
    if (text == name) {
      out = value;
      return;
    }
    if (!variants.empty()) variants += ", ";
    variants += "`" + std::string(name) + "`";
  }
  t.value_error(*v, key, "unknown variant `" + text + "`, expected one of " + variants);
}

ClientConfig load_client(Loader& loader, const Value& root) {
  ClientConfig c;
  Table t(loader, root, "");
  t.get("mixed_listen", c.mixed_listen);
  t.get("socks5_listen", c.socks5_listen);
  t.get("http_proxy_listen", c.http_proxy_listen);
  t.get("server", c.server);
  t.get("sni", c.sni);
  t.get("uuid", c.uuid);
  t.get("verify_cert", c.verify_cert);
  t.get("default_upstream", c.default_upstream);
  t.get("fallback_upstream", c.fallback_upstream);
  load_table_array(t, "upstreams", "upstreams", c.upstreams, load_upstream);
  t.get("zero_rtt_max", c.zero_rtt_max);
  t.get("pool_min_size", c.pool_min_size);
  t.get("pool_max_size", c.pool_max_size);
  t.get("pool_max_streams_per_conn", c.pool_max_streams_per_conn);
  t.get("pool_idle_timeout_secs", c.pool_idle_timeout_secs);
  t.get("pool_max_udp_associations", c.pool_max_udp_associations);
  t.get("session_rotation_secs", c.session_rotation_secs);
  t.get("block_udp_443_quic", c.block_udp_443_quic);
  t.get("native_udp_enabled", c.native_udp_enabled);
  t.get("native_udp_max_payload", c.native_udp_max_payload);
  t.get("native_udp_duplicate", c.native_udp_duplicate);
  t.get("native_udp_duplicate_gap_us", c.native_udp_duplicate_gap_us);
  get_enum(t, "native_udp_oversized_policy", c.native_udp_oversized_policy,
           {{"log", OversizedPolicy::Log}, {"drop", OversizedPolicy::Drop}});
  get_enum(t, "game_p2p_fallback_policy", c.game_p2p_fallback_policy,
           {{"balanced", GameP2pFallbackPolicy::Balanced},
            {"low_ping", GameP2pFallbackPolicy::LowPing},
            {"privacy", GameP2pFallbackPolicy::Privacy}});
  t.get("game_p2p_no_reply_packets", c.game_p2p_no_reply_packets);
  t.get("game_p2p_no_reply_timeout_ms", c.game_p2p_no_reply_timeout_ms);
  t.get("game_p2p_suppress_ttl_secs", c.game_p2p_suppress_ttl_secs);
  t.get("game_services_direct_by_default", c.game_services_direct_by_default);
  t.get("playlift_requires_explicit_opt_in", c.playlift_requires_explicit_opt_in);
  t.get("native_udp_game_realtime_enabled", c.native_udp_game_realtime_enabled);
  t.get("game_realtime_udp_over_tunnel", c.game_realtime_udp_over_tunnel);
  t.get("playlift_process_names", c.playlift_process_names);
  t.get("gpu_offload_experimental", c.gpu_offload_experimental);
  t.get("quality_ping_interval_ms", c.quality_ping_interval_ms);
  t.get("quality_history_samples", c.quality_history_samples);
  t.get("fastest_switch_margin_ms", c.fastest_switch_margin_ms);
  t.get("fastest_switch_after_ms", c.fastest_switch_after_ms);
  t.get("fastest_exclude_slower_ms", c.fastest_exclude_slower_ms);
  t.get("fastest_exclude_slower_pct", c.fastest_exclude_slower_pct);
  t.get("fastest_exclude_loss_points", c.fastest_exclude_loss_points);
  t.get("fastest_silent_ms", c.fastest_silent_ms);
  if (const Value* v = sub_table(t, "routing", false)) c.routing = load_routing(loader, *v);
  if (const Value* v = sub_table(t, "dns", false)) c.dns = load_dns(loader, *v);
  if (const Value* v = sub_table(t, "tun", false)) c.tun = load_tun(loader, *v);
  return c;
}

// The reader's messages span several lines (a source excerpt with a caret);
// fold them into one: the headline without its function prefix, then the hint.
std::string one_line_syntax_error(const std::string& what, const toml::source_location& loc) {
  std::istringstream lines(what);
  std::string line, headline, hint;
  while (std::getline(lines, line)) {
    // The first non-empty line is the headline. "[error] " is 8 characters, and a following
    // "toml::" prefix is cut through its first ": ", so "[error] toml::f: bad value" becomes "bad
    // value".
    if (headline.empty()) {
      headline = line;
      if (headline.rfind("[error] ", 0) == 0) headline.erase(0, 8);
      if (headline.rfind("toml::", 0) == 0) {
        auto colon = headline.find(": ");
        if (colon != std::string::npos) headline.erase(0, colon + 2);
      }
      continue;
    }
    // The hint is the text after the first caret underline that has some: "| ^~~ expected quote"
    // gives "expected quote".
    auto caret = line.find('^');
    if (caret != std::string::npos && hint.empty()) {
      auto text = line.find_first_not_of("^~ ", caret);
      if (text != std::string::npos) hint = line.substr(text);
    }
  }
  std::string out = "TOML parse error at " + position_of(loc) + ": " + headline;
  // A hint that only repeats the headline is left out.
  if (!hint.empty() && hint != headline) out += " (" + hint + ")";
  return out;
}

// The schema never nests deeper than a handful of levels.
constexpr int kMaxNesting = 64;

}  // namespace

base::Result<ClientConfig, ConfigError> parse_config_text(std::string_view text) {
  // Depth is measured on the raw text, before the parser has to work through the nesting.
  if (auto deep = base::toml_nesting_error(text, kMaxNesting))
    return base::fail(ConfigError{ConfigError::Kind::Parse, "TOML parse error at " + *deep});
  Value root;
  try {
    std::istringstream in{std::string(text)};
    root = toml::parse(in, "config");
  } catch (const toml::exception& e) {
    // This handler must come first: toml::exception derives from std::exception, and the general
    // handler below has no position to report.
    return base::fail(ConfigError{ConfigError::Kind::Parse, one_line_syntax_error(e.what(), e.location())});
  } catch (const std::exception& e) {
    return base::fail(ConfigError{ConfigError::Kind::Parse, std::string("TOML parse error: ") + e.what()});
  }
  Loader loader;
  ClientConfig config = load_client(loader, root);
  // Tested only after load_client has returned, because closing the root Table can still set or
  // replace the error. The partly filled config is dropped.
  if (loader.error) return base::fail(std::move(*loader.error));
  return config;
}

base::Result<ClientConfig, ConfigError> read_config_file(const std::string& path) {
  auto read = base::read_whole_file(path);
  if (!read) {
    const base::FileReadError& e = read.error();
    // The message tells a failed open from a failed read and keeps the system's error number.
    return base::fail(ConfigError{ConfigError::Kind::Read, std::string(e.opening ? "cannot open" : "cannot read") +
                                                               " configuration file `" + path + "`: " + e.text() +
                                                               " (os error " + std::to_string(e.code) + ")"});
  }
  const std::string& text = *read;
  // Done before parsing because parse_config_text expects UTF-8. The failure counts as a Read
  // error and gives a byte offset, as no line or column is known yet.
  if (auto bad = base::first_invalid_utf8(text)) {
    return base::fail(ConfigError{
        ConfigError::Kind::Read,
        "configuration file `" + path + "` is not valid UTF-8 (invalid byte at offset " + std::to_string(*bad) + ")"});
  }
  return parse_config_text(text);
}

}  // namespace vorn::client
