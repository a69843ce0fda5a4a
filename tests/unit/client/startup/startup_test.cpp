#include <gtest/gtest.h>

#include "client/config/config_load.hpp"
#include "client/config/config_validate.hpp"
#include "client/startup/command_line.hpp"
#include "client/startup/effective_config.hpp"

namespace vorn::client {
namespace {

TEST(CommandLine, FirstConfigFlagWinsAndMissingValueFallsBack) {
  struct Case {
    std::vector<std::string_view> args;
    std::string path;
  };
  const std::vector<Case> cases = {
      {{"vorn-client"}, "deploy/vorn-client.toml"},
      {{"vorn-client", "--config"}, "deploy/vorn-client.toml"},
      {{"vorn-client", "--config", "a.toml"}, "a.toml"},
      {{"vorn-client", "-x", "--config", "a.toml", "--config", "b.toml"}, "a.toml"},
      {{"vorn-client", "--verbose", "b.toml"}, "deploy/vorn-client.toml"},
      {{"--config", "own-name.toml"}, "own-name.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_path_from_args(c.args), c.path);
}

TEST(CommandLine, HelpAnywhereAfterTheProgramNameButNotAsThePath) {
  struct Case {
    std::vector<std::string_view> args;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{"vorn-client"}, false},
      {{"vorn-client", "--help"}, true},
      {{"vorn-client", "-h"}, true},
      {{"vorn-client", "--config", "a.toml", "--help"}, true},
      {{"vorn-client", "--config", "-h"}, false},
      {{"vorn-client", "--config", "--help", "-h"}, true},
      {{"--help"}, false},
      {{"vorn-client", "-help"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_usage(c.args), c.usage) << c.args.back();
}

TEST(EffectiveConfigLine, ShowsClampedValuesPoliciesAndTunFlag) {
  auto parsed = parse_config_text(
      "native_udp_enabled = true\nnative_udp_max_payload = 900\nnative_udp_oversized_policy = \"drop\"\n"
      "game_p2p_fallback_policy = \"low_ping\"\ngame_p2p_no_reply_packets = 0\ngame_p2p_suppress_ttl_secs = 0\n"
      "gpu_offload_experimental = true\n"
      "[[upstreams]]\nid = \"edge\"\nserver = \"s:1\"\nsni = \"s\"\nuuid = \"u\"\n"
      "[tun]\nenabled = false\n");
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto config = validate_config(std::move(parsed).value(), [](std::string_view) {});
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(effective_config_line(*config),
            "vorn-client config: native_udp_enabled=true, native_udp_game_realtime_enabled=false, "
            "game_realtime_udp_over_tunnel=false, game_services_direct_by_default=true, "
            "playlift_requires_explicit_opt_in=true, game_policy_version=playlift_reliable_udp_proxy_v22, "
            "native_udp_max_payload=900, native_udp_oversized_policy=drop, game_p2p_fallback_policy=low_ping, "
            "game_p2p_no_reply_packets=1, game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=1, "
            "block_udp_443_quic=false, gpu_offload_experimental=true, tun_enabled=false, default_upstream=edge");
}

}  // namespace
}  // namespace vorn::client
