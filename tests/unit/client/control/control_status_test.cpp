#include <gtest/gtest.h>

#include "client/config/config_load.hpp"
#include "client/config/config_validate.hpp"
#include "client/control/control_server.hpp"

namespace vorn::client {
namespace {

class FakeProbe : public UpstreamProbe {
 public:
  std::uint64_t warm_connections(const std::string& id) const override { return id == "a" ? 2 : 0; }
  std::optional<std::string> try_last_error(const std::string& id) override {
    if (id == "a") return "circuit breaker open";
    return std::nullopt;
  }
};

ControlState make_state(bool tun) {
  std::string toml =
      "default_upstream = \"b\"\n"
      "[[upstreams]]\nid = \"a\"\nserver = \"a:1\"\nsni = \"s\"\nuuid = \"u-a\"\n"
      "[[upstreams]]\nid = \"b\"\nserver = \"b:1\"\nsni = \"s\"\nuuid = \"6f1c2a9e\"\n";
  if (tun) toml += "[dns]\nlisten = \"127.0.0.1:53\"\n[tun]\nenabled = true\n";
  auto config = validate_config(std::move(parse_config_text(toml)).value(), [](std::string_view) {});
  EXPECT_TRUE(config);
  return ControlState{std::make_shared<const ClientConfig>(std::move(config).value()),
                      std::make_shared<std::atomic<bool>>(true),
                      routing::RouteAction::direct(),
                      nullptr,
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<std::atomic<bool>>(tun)};
}

TEST(ControlStatus, ReportsProbeValuesFingerprintAndPlayliftWarning) {
  ControlState state = make_state(true);
  state.upstreams = std::make_shared<FakeProbe>();
  state.playlift_unavailable->store(1);
  auto r = build_status_report(state);
  EXPECT_EQ(r.mode, "tun");
  EXPECT_EQ(r.default_action, "direct");
  ASSERT_EQ(r.upstreams.size(), 2u);
  EXPECT_EQ(r.upstreams[0].warm_connections, 2u);
  EXPECT_EQ(r.upstreams[0].last_error, "circuit breaker open");
  EXPECT_EQ(r.upstreams[1].last_error, std::nullopt);
  EXPECT_EQ(r.active_upstream_id, "1d1202f56c435f99");  // default upstream b, uuid text "6f1c2a9e"
  EXPECT_EQ(r.playlift_warning, std::string(control::kPlayliftWarning));
}

// TUN mode configured but not running (the adapter could not be opened, or
// its loop has ended) is reported as what runs: the proxy.
TEST(ControlStatus, ModeIsWhatRunsNotWhatWasConfigured) {
  ControlState state = make_state(true);
  auto running = std::make_shared<std::atomic<bool>>(false);
  state.tun_running = running;
  EXPECT_EQ(build_status_report(state).mode, "proxy");
  running->store(true);
  EXPECT_EQ(build_status_report(state).mode, "tun");
  running->store(false);
  EXPECT_EQ(build_status_report(state).mode, "proxy");
  state.tun_running = nullptr;
  EXPECT_EQ(build_status_report(state).mode, "proxy");
}

TEST(ControlStatus, RequestsChangeOnlyTheActiveSwitch) {
  ControlState state = make_state(false);
  using control::Request;
  EXPECT_EQ(handle_control_request(state, Request::set_active(false)), control::ControlResponse::ok());
  EXPECT_FALSE(state.active->load());
  EXPECT_EQ(handle_control_request(state, Request::set_mode(control::ClientMode::Tun)).kind,
            control::ControlResponse::Kind::Err);
  EXPECT_EQ(handle_control_request(state, Request::set_mode(control::ClientMode::Proxy)),
            control::ControlResponse::ok());
  auto status = handle_control_request(state, Request::status());
  EXPECT_EQ(status.status.mode, "proxy");
  EXPECT_FALSE(status.status.active);
  EXPECT_EQ(status.status.playlift_warning, std::nullopt);
  EXPECT_EQ(status.status.upstreams[0].warm_connections, 0u) << "no pools yet";
}

}  // namespace
}  // namespace vorn::client
