#include "dns/gateway_route_pinner.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.hpp"

namespace vorn::dns {

GatewayRoutePinner::GatewayRoutePinner(asio::any_io_executor blocking, asio::ip::address_v4 gateway,
                                       HostRouteInstaller install, LineSink err)
    : blocking_(std::move(blocking)), gateway_(gateway), install_(std::move(install)), err_(std::move(err)) {
  if (!err_) err_ = [](std::string_view l) { base::err_line(l); };
}

namespace {

// A named coroutine rather than a capturing coroutine lambda: g++ 12 can
// corrupt a coroutine lambda's captures; parameters live safely in the frame.
asio::awaitable<void> pin_on_pool(GatewayRoutePinner* pinner, std::vector<asio::ip::address_v4> addresses) {
  pinner->pin_blocking(addresses);
  co_return;
}

}  // namespace

asio::awaitable<void> GatewayRoutePinner::pin(std::vector<asio::ip::address_v4> addresses) {
  // co_spawn onto the blocking executor really moves the work there; the
  // caller resumes on its own executor afterwards.
  co_await asio::co_spawn(blocking_, pin_on_pool(this, std::move(addresses)), asio::use_awaitable);
}

void GatewayRoutePinner::pin_blocking(const std::vector<asio::ip::address_v4>& addresses) {
  std::lock_guard lock(mu_);
  // Every answer is pinned again, also addresses pinned before; what an
  // already present route means is the installer's call.
  for (const auto& address : addresses) {
    auto installed = install_(address, gateway_);
    if (installed) {
      routes_.push_back(std::move(installed).value());
    } else {
      err_("vorn-dns: /32 bypass route " + address.to_string() + "/32 via " + gateway_.to_string() +
           " failed: " + installed.error());
    }
  }
}

std::size_t GatewayRoutePinner::installed_count() const {
  std::lock_guard lock(mu_);
  return routes_.size();
}

std::string pinning_announcement(const asio::ip::address_v4& gateway) {
  return "vorn-dns: split-direct real DNS will pin host routes via " + gateway.to_string();
}

}  // namespace vorn::dns
