/*
 * Checks that the pinner asks an install callback for one host route per address, reports failures
 * through a log callback and keeps the returned handles. Releasing a handle removes its route,
 * which happens when the pinner is destroyed.
 */
#include "dns/gateway_route_pinner.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "fake_dns_server.hpp"

namespace vorn::dns {
namespace {

using asio::ip::make_address_v4;

TEST(GatewayRoutePinner, InstallsViaGatewayReportsFailuresAndReleasesRoutes) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  // Shared with the handles' deleters, which append to it when the pinner goes away.
  auto removed = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> commands, err;
  auto install = [&](const asio::ip::address_v4& a,
                     const asio::ip::address_v4& gw) -> base::Result<std::shared_ptr<void>, std::string> {
    commands.push_back(a.to_string() + " via " + gw.to_string());
    if (a == make_address_v4("192.0.2.66")) return base::fail(std::string("access denied"));
    std::string name = a.to_string();
    // The pointer is null but still has an owner count, so the deleter runs when the last copy is
    // dropped.
    return std::shared_ptr<void>(nullptr, [removed, name](void*) { removed->push_back(name); });
  };
  {
    GatewayRoutePinner pinner(blocking.get_executor(), make_address_v4("10.0.0.1"), install,
                              [&](std::string_view l) { err.emplace_back(l); });
    // g++ 12 cannot hold a braced list inside a coroutine: build them here.
    std::vector<asio::ip::address_v4> first{make_address_v4("192.0.2.1"), make_address_v4("192.0.2.66")};
    std::vector<asio::ip::address_v4> again{make_address_v4("192.0.2.1")};
    // Captures live in the closure, not in the coroutine, so `task` must stay alive until the run
    // ends.
    auto task = [&]() -> asio::awaitable<bool> {
      co_await pinner.pin(first);
      co_await pinner.pin(again);
      co_return true;
    };
    ASSERT_TRUE(testing::run_until_done(io, task()));
    EXPECT_EQ(commands, (std::vector<std::string>{"192.0.2.1 via 10.0.0.1", "192.0.2.66 via 10.0.0.1",
                                                  "192.0.2.1 via 10.0.0.1"}));
    EXPECT_EQ(err,
              std::vector<std::string>{"vorn-dns: /32 bypass route 192.0.2.66/32 via 10.0.0.1 failed: access denied"});
    EXPECT_EQ(pinner.installed_count(), 2u);
    EXPECT_TRUE(removed->empty());
  }
  EXPECT_EQ(removed->size(), 2u);  // discarding the pinner removes its routes
  EXPECT_EQ(pinning_announcement(make_address_v4("10.0.0.1")),
            "vorn-dns: split-direct real DNS will pin host routes via 10.0.0.1");
}

}  // namespace
}  // namespace vorn::dns
