// libFuzzer target: what a local application sends on the proxy port before
// a route is chosen, read the way the SOCKS5 server reads it. No input may
// crash the reader, and a request it accepts must be one the server can
// serve: a known command and, for a domain target, a non-empty UTF-8 name.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/utf8.hpp"
#include "client/inbound/socks5_negotiation.hpp"
#include "preloaded_socketpair.hpp"

using namespace vorn;
namespace socks5 = vorn::client::socks5;

namespace {

void check(const socks5::Request& r) {
  if (r.command != socks5::kCommandConnect && r.command != socks5::kCommandUdpAssociate) std::abort();
  if (r.target.kind() == base::Destination::Kind::Domain) {
    const auto& name = std::get<std::string>(r.target.value);
    if (name.empty() || name.size() > 255 || base::first_invalid_utf8(name)) std::abort();
  }
}

asio::awaitable<void> negotiate_once(asio::ip::tcp::socket& s) {
  auto result = co_await socks5::negotiate(s);
  if (auto* r = std::get_if<socks5::Request>(&result)) check(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // a request is at most 262 bytes after a 257-byte greeting
  const auto [reader, writer] = vorn::fuzz::preloaded_socketpair(base::ByteSpan(data, size));
  ::shutdown(writer, SHUT_WR);  // the reader meets the end; its replies still land

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), reader);
  asio::co_spawn(io, negotiate_once(socket), asio::detached);
  io.run();
  ::close(writer);
  return 0;
}
