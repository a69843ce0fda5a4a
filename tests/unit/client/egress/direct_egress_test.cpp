// Direct egress: host routes shared between holders, which destinations a
// direct socket may reach, the address classes and the admission test of
// direct UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "client/egress/direct_policy.hpp"
#include "client/egress/host_routes.hpp"
#include "client/egress/direct_egress.hpp"
#include "support/event_loop.hpp"

namespace vorn::client::egress {
namespace {

using asio::ip::make_address_v4;

// Records what would have changed the system's routes.
class RouteLog {
 public:
  RouteInstaller installer() {
    return {
        [this](const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) -> base::Status<platform::RouteError> {
          std::lock_guard lock(mu_);
          if (fail_next_) {
            fail_next_ = false;
            return base::fail(platform::RouteError{platform::RouteErrorKind::CommandFailed, "command failed (exit 1)"});
          }
          events_.push_back("add " + network.text() + " via " + gateway.to_string());
          return base::Unit{};
        },
        [this](const platform::Ipv4Cidr& network, asio::ip::address_v4 gateway) {
          std::lock_guard lock(mu_);
          events_.push_back("delete " + network.text() + " via " + gateway.to_string());
        }};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void fail_next() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  // Waits (bounded) until `n` events have been recorded.
  bool wait_for(std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  bool fail_next_ = false;
};

const auto kGateway = make_address_v4("192.0.2.1");

class HostRoutes : public testing::Test {
 protected:
  // The log outlives the pool: removals posted by the last releases may
  // still be running when the fixture goes, and the pool joins them first.
  RouteLog log_;
  asio::thread_pool blocking_{1};
  std::shared_ptr<HostRouteTable> table_ = HostRouteTable::make(blocking_.get_executor(), log_.installer());
};

TEST_F(HostRoutes, OneSystemRouteForEveryHolderRemovedAfterTheLast) {
  const platform::Ipv4Cidr server{make_address_v4("203.0.113.7"), 32};
  auto first = table_->install(server, kGateway);
  auto second = table_->install(server, kGateway);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(log_.events(), std::vector<std::string>{"add 203.0.113.7/32 via 192.0.2.1"});
  first->release();  // the second holder still has it: nothing is queued
  EXPECT_EQ(table_->installed(), 1u);
  second->release();
  ASSERT_TRUE(log_.wait_for(2));
  EXPECT_EQ(log_.events()[1], "delete 203.0.113.7/32 via 192.0.2.1");
  EXPECT_EQ(table_->installed(), 0u);
}

TEST_F(HostRoutes, RoutesOfTheAdapterAreNeverAddedOrRemovedHere) {
  const platform::Ipv4Cidr upstream{make_address_v4("198.51.100.5"), 32};
  table_->keep(upstream, kGateway);
  {
    auto held = table_->install(upstream, kGateway);
    ASSERT_TRUE(held);
  }
  table_->remove_all();
  blocking_.join();
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(HostRoutes, AFailedAddIsTheHoldersErrorAndLeavesNothingBehind) {
  const platform::Ipv4Cidr server{make_address_v4("203.0.113.9"), 32};
  log_.fail_next();
  auto failed = table_->install(server, kGateway);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "command failed (exit 1)");
  auto again = table_->install(server, kGateway);
  ASSERT_TRUE(again);
  EXPECT_EQ(log_.events(), std::vector<std::string>{"add 203.0.113.9/32 via 192.0.2.1"});
  table_->remove_all();
  EXPECT_EQ(log_.events().back(), "delete 203.0.113.9/32 via 192.0.2.1");
}

// Direct sockets are tied to the physical link, so no destination needs a
// route of its own; a public one still needs the gateway to be reached.
TEST(DirectReach, PublicDestinationsNeedTheGateway) {
  const struct {
    const char* address;
    bool needs_gateway;
  } cases[] = {
      {"155.133.10.20", true},                        // a Valve server
      {"203.0.113.7", true},   {"100.64.1.1", true},  // shared space lies beyond the gateway
      {"192.168.1.20", false}, {"10.1.2.3", false},
  };
  DirectEgress with_gateway;
  with_gateway.gateway = make_address_v4("192.0.2.1");
  const DirectEgress without_gateway;
  for (const auto& c : cases) {
    EXPECT_TRUE(check_direct_udp_reach(with_gateway, make_address_v4(c.address))) << c.address;
    auto reach = check_direct_udp_reach(without_gateway, make_address_v4(c.address));
    EXPECT_EQ(!reach, c.needs_gateway) << c.address;
    if (!reach) {
      EXPECT_EQ(reach.error(), "direct UDP public egress requires a physical gateway");
    }
  }
}

TEST(DirectPolicy, AddressClasses) {
  struct Case {
    const char* address;
    bool is_private, is_local, no_route, safe;
  } cases[] = {
      {"10.1.1.1", true, false, true, true},         {"100.64.1.1", true, false, false, true},
      {"172.20.0.1", true, false, true, true},       {"192.168.1.20", true, false, true, true},
      {"0.0.0.0", false, true, false, false},        {"127.0.0.1", false, true, true, false},
      {"169.254.1.1", false, true, true, false},     {"239.1.2.3", false, true, true, false},
      {"255.255.255.255", false, true, true, false}, {"10.7.0.255", true, false, true, false},
      {"203.0.113.7", false, false, false, true},
  };
  for (const Case& c : cases) {
    const auto a = make_address_v4(c.address);
    EXPECT_EQ(is_private(a), c.is_private) << c.address;
    EXPECT_EQ(is_local(a), c.is_local) << c.address;
    EXPECT_EQ(needs_no_route(a), c.no_route) << c.address;
    EXPECT_EQ(is_safe_direct_destination(a, 4000), c.safe) << c.address;
  }
  EXPECT_FALSE(is_safe_direct_destination(make_address_v4("203.0.113.7"), 5353));
  EXPECT_FALSE(is_safe_direct_destination(make_address_v4("203.0.113.7"), 27036));
}

TEST(DirectPolicy, AdmissionOfDirectUdp) {
  const base::Bytes plain(40, 0x42);
  base::Bytes valve_query = {0xFF, 0xFF, 0xFF, 0xFF, 'T', 0x00};
  struct Case {
    base::Destination target;
    std::uint16_t port;
    const base::Bytes* payload;
    bool pinned;
    bool admitted;
  } cases[] = {
      {base::Destination::ipv4(make_address_v4("192.168.1.20")), 9999, &plain, false, true},
      {base::Destination::ipv4(make_address_v4("155.133.10.1")), 27015, &plain, false, true},
      {base::Destination::domain("cm.steamserver.net"), 27015, &plain, false, true},
      {base::Destination::ipv4(make_address_v4("203.0.113.7")), 7777, &plain, false, true},  // a game port
      {base::Destination::ipv4(make_address_v4("203.0.113.7")), 9999, &plain, false, false},
      {base::Destination::ipv4(make_address_v4("203.0.113.7")), 9999, &plain, true, true},  // pinned, public
      {base::Destination::domain("printer.lan"), 9999, &plain, true, false},
      {base::Destination::ipv4(make_address_v4("203.0.113.7")), 9999, &valve_query, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admits_direct_udp(c.target, c.port, *c.payload, c.pinned), c.admitted)
        << base::format_destination(c.target, c.port) << " pinned=" << c.pinned;
  }
  // The first datagram's handshake admits the rest of its flow.
  EXPECT_TRUE(admits_direct_udp(base::Destination::ipv4(make_address_v4("203.0.113.7")), 9999, plain, false, true));
  EXPECT_EQ(std::string(direct_drop_kind(base::Destination::ipv4(make_address_v4("100.64.1.1")))),
            "private/local target");
  EXPECT_EQ(std::string(direct_drop_kind(base::Destination::domain("example.test"))), "target");
}

}  // namespace
}  // namespace vorn::client::egress
