// The server's configuration file: both modes load with their defaults and
// paths; each mistake is refused with a message naming it.
#include <gtest/gtest.h>

#include "server/server_config.hpp"
#include "server_fixture.hpp"

namespace vorn::server {
namespace {

// The 32 bytes count up from 0x01 to 0x20, so checking the first and last one shows that the key
// was decoded whole and in order. The mistake cases cut the first two digits off to get a key that
// is too short.
constexpr std::string_view kKeyHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

TEST(ServerConfig, StandardModeLoadsWithDefaultsAndResolvedPaths) {
  auto c = parse_server_config(R"(
listen = "127.0.0.1:8443"
users = ["6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13", "00112233445566778899AABBCCDDEEFF"]
certificate_file = "certs/server.pem"
private_key_file = "/etc/vorn/server.key"
)",
                               "/srv/conf");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->listen.to_string(), "127.0.0.1:8443");
  ASSERT_EQ(c->users.size(), 2u);
  EXPECT_EQ(c->users[0], fixture::user_uuid());
  EXPECT_EQ(c->mode, ServerMode::Standard);
  EXPECT_EQ(c->certificate_file, "/srv/conf/certs/server.pem");
  EXPECT_EQ(c->private_key_file, "/etc/vorn/server.key");
  EXPECT_EQ(c->auth_skew_secs, 120u);
  EXPECT_FALSE(c->hello_retry_request);
  // A web server's patience with a slow handshake, not ours.
  EXPECT_EQ(c->handshake_timeout_secs, 60u);
  EXPECT_EQ(c->replay_cache_size, kDefaultReplayCacheSize);
  EXPECT_FALSE(c->masquerade_tls);
  EXPECT_FALSE(c->limits.handshakes);
}

TEST(ServerConfig, RealityModeLoadsItsKey) {
  // The key is spliced in between two raw strings, the first ending with the opening quote and the
  // second beginning with the closing one. No certificate paths are given, since reality mode
  // loads without them.
  auto c = parse_server_config(std::string(R"(
listen = "[::1]:9000"
users = ["6f1c2a9e3b7d4c519a0e2d8f5b4c7e13"]
mode = "reality"
reality_private_key = ")") + std::string(kKeyHex) +
                                   R"("
auth_skew_secs = 5
hello_retry_request = true
)",
                               "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->mode, ServerMode::Reality);
  // The key is optional in the loaded configuration, so its presence is asserted before it is
  // dereferenced.
  ASSERT_TRUE(c->reality_private_key);
  EXPECT_EQ(c->reality_private_key->data()[0], 0x01);
  EXPECT_EQ(c->reality_private_key->data()[31], 0x20);
  EXPECT_EQ(c->auth_skew_secs, 5u);
  EXPECT_TRUE(c->hello_retry_request);
}

TEST(ServerConfig, FaultSwitchesAreOffUnlessSet) {
  const std::string base =
      "listen = \"127.0.0.1:1\"\nusers = [\"6f1c2a9e3b7d4c519a0e2d8f5b4c7e13\"]\n"
      "certificate_file = \"c\"\nprivate_key_file = \"k\"\n";
  auto plain = parse_server_config(base, "");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->faults.any());
  EXPECT_FALSE(plain->advertise_connect_confirmation);
  EXPECT_EQ(plain->connect_timeout_secs, 10u);
  EXPECT_TRUE(plain->stream_flow_control);
  EXPECT_TRUE(plain->native_udp_reply_copies);
  EXPECT_EQ(plain->native_udp_reply_copy_gap_us, 1000u);
  EXPECT_TRUE(plain->native_udp_probe);

  auto all = parse_server_config(base +
                                     "advertise_connect_confirmation = true\nconnect_timeout_secs = 3\n"
                                     "stream_flow_control = false\nnative_udp_probe = false\n"
                                     "native_udp_reply_copies = false\nnative_udp_reply_copy_gap_us = 0\n"
                                     "[faults]\ndelay_caps_ms = 250\nwithhold_caps = true\nwrong_first_control = true\n"
                                     "never_confirm_connect = true\nreset_streams = true\nclose_after_bytes = 4096\n"
                                     "ignore_heartbeats = true\nrefuse_auth = true\nignore_udp_probes = true\n",
                                 "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->advertise_connect_confirmation);
  EXPECT_EQ(all->connect_timeout_secs, 3u);
  EXPECT_FALSE(all->stream_flow_control);
  EXPECT_FALSE(all->native_udp_reply_copies);
  EXPECT_EQ(all->native_udp_reply_copy_gap_us, 0u);
  EXPECT_FALSE(all->native_udp_probe);
  const ServerFaults& f = all->faults;
  EXPECT_EQ(f.delay_caps_ms, 250u);
  EXPECT_EQ(f.close_after_bytes, 4096u);
  EXPECT_TRUE(f.withhold_caps && f.wrong_first_control && f.never_confirm_connect && f.reset_streams &&
              f.ignore_heartbeats && f.refuse_auth && f.ignore_udp_probes);
}

TEST(ServerConfig, MasqueradeOriginIsAnAddressOrANameWithAPort) {
  const std::string base =
      "listen = \"127.0.0.1:1\"\nusers = [\"6f1c2a9e3b7d4c519a0e2d8f5b4c7e13\"]\n"
      "certificate_file = \"c\"\nprivate_key_file = \"k\"\n";
  auto unset = parse_server_config(base, "");
  ASSERT_TRUE(unset) << unset.error().message();
  EXPECT_FALSE(unset->masquerade);
  const struct {
    std::string text, host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:443", "::1", 443},
      {"localhost:80", "localhost", 80},
      {"www.example-site.test:65535", "www.example-site.test", 65535},
  };
  for (const auto& c : cases) {
    auto loaded = parse_server_config(base + "masquerade = \"" + c.text + "\"\n", "");
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().message();
    ASSERT_TRUE(loaded->masquerade) << c.text;
    EXPECT_EQ(loaded->masquerade->host, c.host);
    EXPECT_EQ(loaded->masquerade->port, c.port);
  }
  auto both = parse_server_config(base +
                                      "masquerade = \"127.0.0.1:8080\"\nmasquerade_tls = \"[::1]:8443\"\n"
                                      "replay_cache_size = 10\n[limits]\nhandshakes = 7\n",
                                  "");
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_TRUE(both->masquerade_tls);
  EXPECT_EQ(both->masquerade_tls->host, "::1");
  EXPECT_EQ(both->masquerade_tls->port, 8443);
  EXPECT_EQ(both->replay_cache_size, 10u);
  EXPECT_EQ(both->limits.handshakes, 7u);
  // Reality mode may name what the origin's certificate is asked for.
  auto named = parse_server_config(
      "listen = \"127.0.0.1:1\"\nusers = [\"6f1c2a9e3b7d4c519a0e2d8f5b4c7e13\"]\n"
      "mode = \"reality\"\nreality_private_key = \"" +
          std::string(kKeyHex) + "\"\nmasquerade = \"127.0.0.1:8443\"\nmasquerade_server_name = \"www.site.test\"\n",
      "");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->masquerade_server_name, "www.site.test");
}

TEST(ServerConfig, MistakesAreRefusedByName) {
  const std::string users = "users = [\"6f1c2a9e3b7d4c519a0e2d8f5b4c7e13\"]\n";
  const std::string standard =
      "listen = \"127.0.0.1:1\"\n" + users + "certificate_file = \"c\"\nprivate_key_file = \"k\"\n";
  const std::string reality = "listen = \"127.0.0.1:1\"\n" + users + "mode = \"reality\"\n";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {standard + "lisen = 1\n", "line 5: unknown key `lisen`, expected one of `listen`"},
      {standard + "auth_skew_secs = -1\nlisen = 1\n",
       "line 6: unknown key `lisen`, expected one of `listen`, `users`, `mode`, `certificate_file`, "
       "`private_key_file`, "
       "`reality_private_key`, `auth_skew_secs`, `hello_retry_request`, `handshake_timeout_secs`, "
       "`advertise_connect_confirmation`, `connect_timeout_secs`, `stream_flow_control`, `native_udp_reply_copies`, "
       "`native_udp_reply_copy_gap_us`, `native_udp_probe`, `masquerade`, `masquerade_tls`, `replay_cache_size`, "
       "`masquerade_server_name`, `allow_private_targets`, "
       "`allow_loopback_targets`, `limits`, `faults`"},
      {users + "certificate_file = \"c\"\nprivate_key_file = \"k\"\n", "missing key `listen`"},
      {"listen = \"localhost:1\"\n" + users, "line 1: `listen`: invalid socket address syntax"},
      {"listen = \"127.0.0.1:1\"\nusers = []\n", "line 2: `users` must be a non-empty array of UUID strings"},
      {"listen = \"127.0.0.1:1\"\nusers = [\"6f1c\"]\n", "`users`: invalid UUID: expected 32 hex chars"},
      {standard + "mode = \"fast\"\n", "unknown mode `fast`"},
      {"listen = \"127.0.0.1:1\"\n" + users + "certificate_file = \"c\"\n", "standard mode needs `certificate_file`"},
      {standard + "hello_retry_request = true\n", "`hello_retry_request` is only available in reality mode"},
      {reality, "reality mode needs `reality_private_key`"},
      {reality + "reality_private_key = \"" + std::string(kKeyHex.substr(2)) + "\"\n", "must be 64 hexadecimal digits"},
      {reality + "reality_private_key = \"" + std::string(kKeyHex.substr(2)) + "zz\"\n",
       "must be 64 hexadecimal digits"},
      {standard + "auth_skew_secs = -1\n", "`auth_skew_secs` must be an integer from 0 to 86400"},
      {standard + "handshake_timeout_secs = 0\n", "`handshake_timeout_secs` must be an integer from 1"},
      {standard + "advertise_connect_confirmation = 1\n", "`advertise_connect_confirmation` must be a boolean"},
      {standard + "connect_timeout_secs = 0\n", "`connect_timeout_secs` must be an integer from 1 to 300"},
      {standard + "faults = 1\n", "`faults` must be a table"},
      {standard + "masquerade = 443\n", "`masquerade` must be a string"},
      {standard + "masquerade = \"localhost\"\n", "line 5: `masquerade` must be host:port"},
      {standard + "masquerade = \"localhost:0\"\n", "`masquerade` must be host:port"},
      {standard + "masquerade = \"localhost:65536\"\n", "`masquerade` must be host:port"},
      {standard + "masquerade = \"localhost:08\"\n", "`masquerade` must be host:port"},
      {standard + "masquerade = \":80\"\n", "`masquerade` must be host:port"},
      {standard + "masquerade = \"a host:80\"\n", "`masquerade` must be host:port"},
      {standard + "masquerade = \"::1:80\"\n", "`masquerade` must be host:port"},
      {standard + "masquerade_tls = \"localhost\"\n", "`masquerade_tls` must be host:port"},
      {reality + "reality_private_key = \"" + std::string(kKeyHex) + "\"\nmasquerade_tls = \"localhost:443\"\n",
       "`masquerade_tls` is only used in standard mode"},
      {standard + "replay_cache_size = 0\n", "`replay_cache_size` must be an integer from 1"},
      {standard + "[limits]\nhandshakes = 0\n", "`limits.handshakes` must be an integer from 1"},
      {standard + "masquerade = \"localhost:443\"\nmasquerade_server_name = \"a.test\"\n",
       "line 6: `masquerade_server_name` is only used in reality mode with `masquerade`"},
      {reality + "reality_private_key = \"" + std::string(kKeyHex) + "\"\nmasquerade_server_name = \"a.test\"\n",
       "`masquerade_server_name` is only used in reality mode with `masquerade`"},
      {reality + "reality_private_key = \"" + std::string(kKeyHex) +
           "\"\nmasquerade = \"127.0.0.1:443\"\nmasquerade_server_name = 5\n",
       "`masquerade_server_name` must be a string"},
      {standard + "[faults]\nreset_stream = true\n",
       "line 6: unknown key `faults.reset_stream`, expected one of `delay_caps_ms`"},
      {standard + "[faults]\nwithhold_caps = 1\nreset_stream = true\n",
       "line 7: unknown key `faults.reset_stream`, expected one of `delay_caps_ms`, `withhold_caps`, "
       "`wrong_first_control`, `never_confirm_connect`, `reset_streams`, `close_after_bytes`, `ignore_heartbeats`, "
       "`refuse_auth`"},
      {standard + "[faults]\nwithhold_caps = \"yes\"\n", "`faults.withhold_caps` must be a boolean"},
      {standard + "[faults]\ndelay_caps_ms = -5\n", "`faults.delay_caps_ms` must be an integer from 0 to 600000"},
      {"listen = [", "TOML parse error"},
      {"x = " + std::string(5000, '['), "TOML parse error: nesting too deep"},
      // The TOML reader overruns its buffer on some ill-formed UTF-8.
      {"listen = 'caf\xe9'\n", "configuration is not valid UTF-8 (invalid byte at offset 13)"},
  };
  for (const auto& c : cases) {
    auto result = parse_server_config(c.text, "");
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().message().find(c.message), std::string::npos) << result.error().message();
  }
}

TEST(ServerConfig, MissingFileNamesThePath) {
  // The directory does not exist either, so the read fails on any machine, and the error must
  // still tell the operator which path was tried.
  auto result = read_server_config("/nonexistent/vorn-server.toml");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("/nonexistent/vorn-server.toml"), std::string::npos);
}

}  // namespace
}  // namespace vorn::server
