#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "client/config/config_load.hpp"
#include "client/config/config_validate.hpp"

namespace vorn::client {
namespace {

const std::string kUpA = "[[upstreams]]\nid = \"a\"\nserver = \"a.example:443\"\nsni = \"a.example\"\nuuid = \"u-a\"\n";
const std::string kUpB = "[[upstreams]]\nid = \"b\"\nserver = \"b.example:443\"\nsni = \"b.example\"\nuuid = \"u-b\"\n";
const std::string kLegacy = "server = \"l.example:443\"\nsni = \"l.example\"\nuuid = \"u-l\"\n";
const std::string kRealityKey(64, 'a');
const std::string kTunOk = "[dns]\nlisten = \"127.0.0.1:53\"\n[tun]\nenabled = true\ndns_servers = [\"127.0.0.1\"]\n";

struct Outcome {
  std::optional<ClientConfig> config;
  std::optional<ConfigError> error;
  std::vector<std::string> warnings;
};

Outcome load(const std::string& toml) {
  Outcome o;
  auto parsed = parse_config_text(toml);
  if (!parsed) {
    o.error = parsed.error();
    return o;
  }
  auto validated = validate_config(std::move(parsed).value(), [&](std::string_view w) { o.warnings.emplace_back(w); });
  if (validated) {
    o.config = std::move(validated).value();
  } else {
    o.error = validated.error();
  }
  return o;
}

struct InvalidCase {
  const char* name;
  std::string toml;
  std::string message;
  std::vector<std::string> warnings = {};
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class ConfigInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(ConfigInvalid, FailsWithExactMessage) {
  const auto& c = GetParam();
  Outcome o = load(c.toml);
  ASSERT_TRUE(o.error) << "loaded without error";
  EXPECT_EQ(o.error->kind, ConfigError::Kind::Invalid) << o.error->message;
  EXPECT_EQ(o.error->message, c.message);
  EXPECT_EQ(o.warnings, c.warnings);
}

const std::string kLegacyWarning =
    "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
    "`default`.  Migrate to the [[upstreams]] array.";

INSTANTIATE_TEST_SUITE_P(
    Validation, ConfigInvalid,
    testing::Values(
        InvalidCase{"duplicate_id", kUpA + kUpA, "duplicate upstream id `a`"},
        InvalidCase{"no_upstreams", "",
                    "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
                    "`server`/`sni`/`uuid` fields"},
        InvalidCase{"verify_cert_alone_is_not_legacy", "verify_cert = true\n",
                    "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
                    "`server`/`sni`/`uuid` fields"},
        InvalidCase{"legacy_sni_alone",
                    "sni = \"x\"\n",
                    "legacy config: `server` is required when sni/uuid are set",
                    {kLegacyWarning}},
        InvalidCase{"legacy_without_sni",
                    "server = \"x:1\"\nuuid = \"u\"\n",
                    "legacy config: `sni` is required when server is set",
                    {kLegacyWarning}},
        InvalidCase{"legacy_without_uuid",
                    "server = \"x:1\"\nsni = \"x\"\n",
                    "legacy config: `uuid` is required when server is set",
                    {kLegacyWarning}},
        InvalidCase{"legacy_and_declared_default",
                    kLegacy + "[[upstreams]]\nid = \"default\"\nserver = \"d:1\"\nsni = \"d\"\nuuid = \"u\"\n",
                    "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] "
                    "\u2014 drop the legacy fields",
                    {kLegacyWarning}},
        InvalidCase{"legacy_plus_one_needs_default",
                    kLegacy + kUpB,
                    "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
                    "[\"default\", \"b\"]",
                    {kLegacyWarning}},
        InvalidCase{"two_without_default", kUpA + kUpB,
                    "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: "
                    "[\"a\", \"b\"]"},
        InvalidCase{"default_not_declared", "default_upstream = \"A\"\n" + kUpA,
                    "config: default_upstream `A` is not in [[upstreams]]"},
        InvalidCase{"mode_capitalised", kUpA + "mode = \"Reality\"\n",
                    "upstream `a`: unknown mode `Reality`; expected \"standard\" or \"reality\""},
        InvalidCase{"reality_without_domain", kUpA + "mode = \"reality\"\n",
                    "upstream `a`: mode = \"reality\" requires `masquerade_domain`"},
        InvalidCase{"reality_empty_domain", kUpA + "mode = \"reality\"\nmasquerade_domain = \"\"\n",
                    "upstream `a`: mode = \"reality\" requires `masquerade_domain`"},
        InvalidCase{"reality_without_key", kUpA + "mode = \"reality\"\nmasquerade_domain = \"m\"\n",
                    "upstream `a`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 0 chars"},
        InvalidCase{"reality_short_key",
                    kUpA + "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"" +
                        std::string(63, 'a') + "\"\n",
                    "upstream `a`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 63 chars"},
        InvalidCase{"reality_key_counts_bytes",
                    kUpA + "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"" +
                        std::string(62, 'a') + "\u00e9\"\n",
                    "upstream `a`: `reality_public_key` is not valid hex"},
        InvalidCase{"reality_key_not_hex",
                    kUpA + "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"" +
                        std::string(63, 'a') + "g\"\n",
                    "upstream `a`: `reality_public_key` is not valid hex"},
        InvalidCase{"pool_max_zero", "pool_max_size = 0\npool_min_size = 0\n" + kUpA, "pool_max_size must be >= 1"},
        InvalidCase{"pool_min_above_max", "pool_min_size = 5\n" + kUpA, "pool_min_size cannot exceed pool_max_size"},
        InvalidCase{"streams_257", "pool_max_streams_per_conn = 257\n" + kUpA,
                    "pool_max_streams_per_conn must be in 1..=256"},
        InvalidCase{"streams_0", "pool_max_streams_per_conn = 0\n" + kUpA,
                    "pool_max_streams_per_conn must be in 1..=256"},
        InvalidCase{"idle_zero", "pool_idle_timeout_secs = 0\n" + kUpA, "pool_idle_timeout_secs must be >= 1"},
        InvalidCase{"udp_associations_zero", "pool_max_udp_associations = 0\n" + kUpA,
                    "pool_max_udp_associations must be >= 1"},
        InvalidCase{"duplicate_gap_too_long", "native_udp_duplicate_gap_us = 20001\n" + kUpA,
                    "native_udp_duplicate_gap_us must be in 0..=20000"},
        InvalidCase{"fallback_unknown", "fallback_upstream = \"z\"\n" + kUpA,
                    "config: fallback_upstream `z` is not in [[upstreams]]"},
        InvalidCase{"tun_without_dns", kUpA + "[tun]\nenabled = true\n",
                    "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally"},
        InvalidCase{"tun_bad_dns_listen", kUpA + "[dns]\nlisten = \"localhost:53\"\n[tun]\nenabled = true\n",
                    "config: dns.listen is not a valid socket address: invalid socket address syntax"},
        InvalidCase{"tun_default_dns_port", kUpA + "[dns]\n[tun]\nenabled = true\n",
                    "config: [tun].enabled = true requires dns.listen on port 53, got `5353`; Windows adapter DNS "
                    "cannot specify a custom port"},
        InvalidCase{"tun_dns_not_loopback", kUpA + "[dns]\nlisten = \"10.0.0.1:53\"\n[tun]\nenabled = true\n",
                    "config: [tun].enabled = true requires dns.listen on loopback, got `10.0.0.1`"},
        InvalidCase{"tun_dns_mapped_v4_is_not_loopback",
                    kUpA + "[dns]\nlisten = \"[::ffff:127.0.0.1]:53\"\n[tun]\nenabled = true\n",
                    "config: [tun].enabled = true requires dns.listen on loopback, got `::ffff:127.0.0.1`"},
        InvalidCase{"tun_servers_empty",
                    kUpA + "[dns]\nlisten = \"127.0.0.1:53\"\n[tun]\nenabled = true\ndns_servers = []\n",
                    "config: [tun].dns_servers must contain the local DNS listener IP"},
        InvalidCase{"tun_servers_not_loopback",
                    kUpA + "[dns]\nlisten = \"127.0.0.1:53\"\n[tun]\nenabled = true\ndns_servers = [\"127.0.0.1\", "
                           "\"192.0.2.1\"]\n",
                    "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks"},
        InvalidCase{"tun_servers_miss_listener",
                    kUpA + "[dns]\nlisten = \"127.0.0.2:53\"\n[tun]\nenabled = true\ndns_servers = [\"127.0.0.1\"]\n",
                    "config: [tun].dns_servers must include dns.listen IP `127.0.0.2`"},
        InvalidCase{"tun_v6_listener_needs_v6_server",
                    kUpA + "[dns]\nlisten = \"[::1]:53\"\n[tun]\nenabled = true\ndns_servers = [\"127.0.0.1\"]\n",
                    "config: [tun].dns_servers must include dns.listen IP `::1`"},
        // Checks run in order: ids before legacy lowering, modes before pool sizes.
        InvalidCase{"duplicate_before_legacy", kLegacy + kUpA + kUpA, "duplicate upstream id `a`"},
        InvalidCase{"mode_before_pool", "pool_max_size = 0\npool_min_size = 0\n" + kUpA + "mode = \"x\"\n",
                    "upstream `a`: unknown mode `x`; expected \"standard\" or \"reality\""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ParseCase {
  const char* name;
  std::string toml;
  std::string fragment;  // the reader's message must contain this
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ConfigParseError : public testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParseError, ReaderRejectsWithClearOneLineMessage) {
  const auto& c = GetParam();
  Outcome o = load(c.toml);
  ASSERT_TRUE(o.error) << "loaded without error";
  EXPECT_EQ(o.error->kind, ConfigError::Kind::Parse);
  EXPECT_NE(o.error->message.find(c.fragment), std::string::npos) << o.error->message;
  EXPECT_EQ(o.error->message.find('\n'), std::string::npos) << o.error->message;
  EXPECT_EQ(o.error->message.rfind("TOML parse error at line ", 0), 0u) << o.error->message;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, ConfigParseError,
    testing::Values(
        ParseCase{"unknown_top", "colour = 1\n" + kUpA, "unknown field `colour`, expected one of `mixed_listen`"},
        // The keys accepted are the keys read, listed in the order they are read.
        ParseCase{"unknown_top_lists_every_key", "colour = 1\n" + kUpA,
                  "expected one of `mixed_listen`, `socks5_listen`, `http_proxy_listen`, `server`, `sni`, `uuid`, "
                  "`verify_cert`, `default_upstream`, `fallback_upstream`, `upstreams`, `zero_rtt_max`, "
                  "`pool_min_size`, `pool_max_size`, `pool_max_streams_per_conn`, `pool_idle_timeout_secs`, "
                  "`pool_max_udp_associations`, `session_rotation_secs`, `block_udp_443_quic`, `native_udp_enabled`, "
                  "`native_udp_max_payload`, `native_udp_duplicate`, `native_udp_duplicate_gap_us`, "
                  "`native_udp_oversized_policy`, `game_p2p_fallback_policy`, `game_p2p_no_reply_packets`, "
                  "`game_p2p_no_reply_timeout_ms`, `game_p2p_suppress_ttl_secs`, `game_services_direct_by_default`, "
                  "`playlift_requires_explicit_opt_in`, `native_udp_game_realtime_enabled`, "
                  "`game_realtime_udp_over_tunnel`, `playlift_process_names`, `gpu_offload_experimental`, "
                  "`quality_ping_interval_ms`, `quality_history_samples`, `fastest_switch_margin_ms`, "
                  "`fastest_switch_after_ms`, `fastest_exclude_slower_ms`, `fastest_exclude_slower_pct`, "
                  "`fastest_exclude_loss_points`, `fastest_silent_ms`, `routing`, `dns`, `tun`"},
        // An unknown key outranks a bad value in its table or below it.
        ParseCase{"unknown_after_bad_value", "verify_cert = \"yes\"\ncolour = 1\n" + kUpA,
                  "line 2, column 10: unknown field `colour`, expected"},
        ParseCase{"unknown_outranks_nested_error", "colour = 1\n" + kUpA + "[tun]\nmtu = -1\n",
                  "line 1, column 10: unknown field `colour`, expected"},
        ParseCase{"unknown_upstream", kUpA + "port = 1\n", "unknown field `port` in `upstreams[0]`"},
        ParseCase{"unknown_dns", kUpA + "[dns]\nttl = 1\n", "unknown field `ttl` in `dns`"},
        ParseCase{"unknown_tun", kUpA + "[tun]\ngateway = \"10.0.0.1\"\n",
                  "unknown field `gateway` in `tun`, expected one of `enabled`, `interface_name`, `address`, `mtu`, "
                  "`bypass_routes`, `dns_servers`, `split_direct`, `block_untunneled`, `allow_lan`"},
        ParseCase{"unknown_routing", kUpA + "[routing]\nmode = 1\ndefault_action = { kind = \"direct\" }\n",
                  "unknown field `mode` in `routing`"},
        ParseCase{"unknown_rule",
                  kUpA + "[routing]\ndefault_action = { kind = \"direct\" }\n[[routing.rules]]\nmatch_host = "
                         "[\"x\"]\naction = { kind = \"direct\" }\n",
                  "unknown field `match_host` in `routing.rules[0]`"},
        ParseCase{"unknown_action", kUpA + "[routing]\ndefault_action = { kind = \"direct\", via = \"a\" }\n",
                  "unknown field `via` in `routing.default_action`"},
        ParseCase{"missing_default_action", kUpA + "[routing]\nstrict = true\n",
                  "missing field `default_action` in `routing`"},
        ParseCase{"missing_uuid", "[[upstreams]]\nid = \"a\"\nserver = \"s:1\"\nsni = \"s\"\n",
                  "missing field `uuid` in `upstreams[0]`"},
        ParseCase{"u16_out_of_range", "pool_max_streams_per_conn = 70000\n" + kUpA,
                  "70000 is out of range for an unsigned 16-bit integer"},
        ParseCase{"u32_out_of_range", "game_p2p_no_reply_packets = 4294967296\n" + kUpA,
                  "out of range for an unsigned 32-bit integer"},
        ParseCase{"negative", "pool_min_size = -1\n" + kUpA, "-1 is out of range"},
        // Wider than 64 bits: refused with the key and the number as written.
        ParseCase{"wider_than_64_bits", "native_udp_max_payload = 99999999999999999999999\n" + kUpA,
                  "invalid value for `native_udp_max_payload`: 99999999999999999999999 is out of range"},
        ParseCase{"hex_wider_than_64_bits", "native_udp_max_payload = 0xffffffffffffffffffff\n" + kUpA,
                  "invalid value for `native_udp_max_payload`: 0xffffffffffffffffffff is out of range"},
        ParseCase{"negative_wider_than_64_bits", "pool_min_size = -99_999_999_999_999_999_999\n" + kUpA,
                  "invalid value for `pool_min_size`: -99_999_999_999_999_999_999 is out of range"},
        ParseCase{"int64_max", "game_p2p_no_reply_packets = 9223372036854775807\n" + kUpA,
                  "9223372036854775807 is out of range for an unsigned 32-bit integer"},
        ParseCase{"float_for_integer", "pool_min_size = 1.0\n" + kUpA,
                  "invalid type for `pool_min_size`: expected an unsigned integer, found a float"},
        ParseCase{"string_for_bool", "verify_cert = \"yes\"\n" + kUpA, "expected a boolean, found a string"},
        ParseCase{"listen_with_name", "mixed_listen = \"localhost:1080\"\n" + kUpA,
                  "invalid value for `mixed_listen`: invalid socket address syntax"},
        ParseCase{"listen_without_port", "mixed_listen = \"127.0.0.1\"\n" + kUpA, "invalid socket address syntax"},
        ParseCase{"kill_switch_not_bool", kUpA + "[tun]\nblock_untunneled = 1\n",
                  "invalid type for `block_untunneled` in `tun`: expected a boolean, found an integer"},
        ParseCase{"dns_server_not_ip", kUpA + "[tun]\ndns_servers = [\"localhost\"]\n", "invalid IP address syntax"},
        ParseCase{"bad_policy", "native_udp_oversized_policy = \"warn\"\n" + kUpA,
                  "unknown variant `warn`, expected one of `log`, `drop`"},
        ParseCase{"syntax_error", "pool_min_size 1\n", "line 1"},
        ParseCase{"deep_nesting", "x = " + std::string(5000, '[') + "\n", "nested deeper than 64 levels"},
        ParseCase{"brackets_in_strings_do_not_count",
                  "a = \"" + std::string(100, '[') + "\"\nb = '''" + std::string(100, '{') + "'''\n" + kUpA,
                  "unknown field `a`"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ConfigValid, DefaultsAndSingleUpstreamBecomesDefault) {
  Outcome o = load(kUpA);
  ASSERT_TRUE(o.config) << o.error->message;
  const ClientConfig& c = *o.config;
  EXPECT_EQ(c.listen.to_string(), "127.0.0.1:1080");
  EXPECT_EQ(c.default_upstream_id(), "a");
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_EQ(c.zero_rtt_max, 1024u);
  EXPECT_EQ(c.pool_max_streams_per_conn, 8);
  EXPECT_EQ(c.upstreams[0].mode, "standard");
  EXPECT_FALSE(c.upstreams[0].verify_cert);
  EXPECT_FALSE(c.session_rotation());
  EXPECT_EQ(c.game_p2p_no_reply_timeout, std::chrono::milliseconds(2500));
}

TEST(ConfigValid, ListenKeyPrecedence) {
  struct Case {
    std::string keys;
    std::string listen;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"mixed_listen = \"127.0.0.1:9000\"\nsocks5_listen = \"127.0.0.1:9001\"\n",
       "127.0.0.1:9000",
       {"warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`"}},
      {"socks5_listen = \"[::1]:9001\"\nhttp_proxy_listen = \"127.0.0.1:9002\"\n",
       "[::1]:9001",
       {"warn: `socks5_listen` is deprecated; using [::1]:9001 as the unified port. Migrate to `mixed_listen` in "
        "the next config update."}},
      {"http_proxy_listen = \"127.0.0.1:9002\"\n",
       "127.0.0.1:9002",
       {"warn: `http_proxy_listen` is deprecated; using 127.0.0.1:9002 as the unified port. Migrate to "
        "`mixed_listen` in the next config update."}},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.keys + kUpA);
    ASSERT_TRUE(o.config) << o.error->message;
    EXPECT_EQ(o.config->listen.to_string(), c.listen);
    EXPECT_EQ(o.warnings, c.warnings);
  }
}

TEST(ConfigValid, LegacyFieldsLowerToDefaultAtHead) {
  Outcome o = load(kLegacy + "verify_cert = true\ndefault_upstream = \"b\"\n" + kUpB);
  ASSERT_TRUE(o.config) << o.error->message;
  ASSERT_EQ(o.config->upstreams.size(), 2u);
  const UpstreamConfig& d = o.config->upstreams[0];
  EXPECT_EQ(d.id, "default");
  EXPECT_EQ(d.server, "l.example:443");
  EXPECT_EQ(d.sni, "l.example");
  EXPECT_EQ(d.uuid, "u-l");
  EXPECT_TRUE(d.verify_cert);
  EXPECT_EQ(d.mode, "standard");
  EXPECT_EQ(o.config->upstreams[1].id, "b");
  EXPECT_EQ(o.warnings, std::vector<std::string>{kLegacyWarning});
}

TEST(ConfigValid, BoundsAndTunPrerequisitesThatPass) {
  for (const std::string& toml : {
           "pool_min_size = 0\n" + kUpA, "pool_max_streams_per_conn = 256\n" + kUpA,
           "pool_max_streams_per_conn = 1\n" + kUpA,
           kUpA + "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"" + kRealityKey + "\"\n",
           kUpA + kTunOk,
           kUpA + "[dns]\nlisten = \"nonsense\"\n[tun]\nenabled = false\n",  // checked by DNS start-up instead
       }) {
    Outcome o = load(toml);
    EXPECT_TRUE(o.config) << toml << "\n" << o.error->message;
  }
}

TEST(ConfigValid, ZeroGameP2pValuesAreRaisedToOne) {
  Outcome o = load(
      "game_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\ngame_p2p_suppress_ttl_secs = 0\n"
      "session_rotation_secs = 600\n" +
      kUpA);
  ASSERT_TRUE(o.config) << o.error->message;
  EXPECT_EQ(o.config->game_p2p_no_reply_packets, 1u);
  EXPECT_EQ(o.config->game_p2p_no_reply_timeout_ms, 1u);
  EXPECT_EQ(o.config->game_p2p_suppress_ttl_secs, 1u);
  EXPECT_EQ(o.config->game_p2p_no_reply_timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(o.config->game_p2p_suppress_ttl, std::chrono::seconds(1));
  EXPECT_EQ(o.config->session_rotation(), std::chrono::seconds(600));
}

TEST(ConfigValid, NestedSectionsAreCarried) {
  Outcome o = load(kUpA +
                   "[routing]\nstrict = true\ngeosite_files = [\"g.txt\"]\n"
                   "[routing.default_action]\nkind = \"proxy\"\nupstream = \"a\"\n"
                   "[[routing.rules]]\nmatch_port = [443, 65535]\nmatch_cidr = [\"10.0.0.0/8\"]\n"
                   "action = { kind = \"direct\" }\n" +
                   kTunOk + "mtu = 1400\n");
  ASSERT_TRUE(o.config) << o.error->message;
  const auto& r = *o.config->routing;
  EXPECT_TRUE(r.strict);
  EXPECT_EQ(r.default_action.kind, "proxy");
  EXPECT_EQ(r.default_action.upstream, "a");
  ASSERT_EQ(r.rules.size(), 1u);
  EXPECT_EQ(r.rules[0].match_port, (std::vector<std::uint16_t>{443, 65535}));
  EXPECT_EQ(r.rules[0].action.kind, "direct");
  EXPECT_FALSE(r.rules[0].action.upstream);
  EXPECT_EQ(o.config->tun->mtu, 1400);
  EXPECT_EQ(o.config->dns->listen, "127.0.0.1:53");
  EXPECT_TRUE(o.config->tun_enabled());
  EXPECT_FALSE(o.config->tun->block_untunneled);
  EXPECT_FALSE(o.config->tun->allow_lan);
}

// The kill switch's keys, and the LAN exception that means nothing alone.
TEST(ConfigValid, KillSwitchKeys) {
  Outcome on = load(kUpA + kTunOk + "block_untunneled = true\nallow_lan = true\n");
  ASSERT_TRUE(on.config) << on.error->message;
  EXPECT_TRUE(on.config->tun->block_untunneled);
  EXPECT_TRUE(on.config->tun->allow_lan);
  EXPECT_TRUE(on.warnings.empty());

  Outcome lan_only = load(kUpA + kTunOk + "allow_lan = true\n");
  ASSERT_TRUE(lan_only.config) << lan_only.error->message;
  EXPECT_EQ(lan_only.warnings,
            std::vector<std::string>{"warn: [tun].allow_lan has no effect without [tun].block_untunneled = true"});
}

TEST(ConfigError, DebugTextQuotesValidationMessagesOnly) {
  ConfigError invalid{ConfigError::Kind::Invalid, "duplicate upstream id `a\"b\\c`"};
  EXPECT_EQ(invalid.debug_text(), "\"duplicate upstream id `a\\\"b\\\\c`\"");
  ConfigError parse{ConfigError::Kind::Parse, "TOML parse error at line 1, column 1: x"};
  EXPECT_EQ(parse.debug_text(), parse.message);
}

TEST(ConfigFile, MissingFileAndNonUtf8AreReadErrors) {
  auto missing = read_config_file("/nonexistent/vorn.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ConfigError::Kind::Read);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);

  test::TempDir dir;
  auto path = dir.write("latin1.toml", "sni = \"caf\xe9\"\n");
  auto latin1 = read_config_file(path);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, ConfigError::Kind::Read);
  EXPECT_NE(latin1.error().message.find("is not valid UTF-8 (invalid byte at offset 10)"), std::string::npos)
      << latin1.error().message;
}

}  // namespace
}  // namespace vorn::client
