// The built vorn-server as a user runs it: the sample configuration with a
// certificate from scripts/make-test-cert, its start-up line, a client that
// authenticates through it, and a configuration error.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/clock.hpp"
#include "child_process.hpp"
#include "cloak/transport.hpp"

namespace vorn::test {
namespace {

// Runs the built server against files in a temporary directory and judges it by its output, its
// exit status and a real connection. The main test makes a certificate, moves the sample
// configuration to a free port, reads the chosen port from the start-up line and dials it with the
// transport library. Success is checked on both sides: by the dial's result and by the line the
// server logs.
const std::string kServer = VORN_BINARY_DIR "/vorn-server";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the error's text instead of an error object, so a failed comparison prints the reason. The
// parameters are taken by value and live in the coroutine's own frame.
asio::awaitable<std::string> dial(cloak::TransportParams params) {
  auto transport = co_await cloak::connect_transport(std::move(params), base::system_clock());
  co_return transport ? "connected" : transport.error().message();
}

TEST(ServerProcess, SampleConfigurationServesAnAuthenticatingClient) {
  TempDir dir;
  const std::string make_cert =
      std::string(VORN_SOURCE_DIR) + "/scripts/make-test-cert '" + dir.path() + "/certs' localhost >/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  // The sample as shipped, on a free port.
  std::string config = read_file(std::string(VORN_SOURCE_DIR) + "/deploy/vorn-server.toml");
  const std::string fixed = "listen = \"127.0.0.1:8443\"";
  // Without the fixed text find would return npos and replace would throw; this stops first if the
  // sample's listen line has changed.
  ASSERT_NE(config.find(fixed), std::string::npos);
  config.replace(config.find(fixed), fixed.size(), "listen = \"127.0.0.1:0\"");
  dir.write("vorn-server.toml", config);

  ChildProcess server({kServer, "--config", dir.path() + "/vorn-server.toml"});
  auto started = server.out_line();
  const std::string prefix = "vorn-server listening on 127.0.0.1:";
  ASSERT_TRUE(started && started->rfind(prefix, 0) == 0) << started.value_or("<none>");
  EXPECT_NE(started->find(" (standard mode)"), std::string::npos);
  // stoi stops at the first character that is not a digit, so the text after the port does no
  // harm.
  const auto port = static_cast<unsigned short>(std::stoi(started->substr(prefix.size())));

  cloak::TransportParams params;
  params.server = {asio::ip::address_v4::loopback(), port};
  params.server_name = "localhost";
  params.uuid = *crypto::parse_uuid("6f1c2a9e-3b7d-4c51-9a0e-2d8f5b4c7e13");
  params.certificate_mode = cloak::CertificateMode::TrustedCertificate;
  const std::string der = read_file(dir.path() + "/certs/ca.der");
  params.trusted_certificate = base::Bytes(der.begin(), der.end());
  asio::io_context io;
  auto result = asio::co_spawn(io, dial(params), asio::use_future);
  // Returns once the dial has finished, so the future is ready when get() is called.
  io.run();
  EXPECT_EQ(result.get(), "connected");
  auto line = server.err_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" authenticated as user #1"), std::string::npos) << *line;
}

TEST(ServerProcess, ConfigurationErrorsEndWithStatusOne) {
  TempDir dir;
  // `port` stands on the third line of this text, which is the line number the message must give.
  dir.write("bad.toml", "listen = \"127.0.0.1:0\"\nusers = [\"6f1c2a9e3b7d4c519a0e2d8f5b4c7e13\"]\nport = 1\n");
  ChildProcess bad({kServer, "--config", dir.path() + "/bad.toml"});
  auto line = bad.err_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("vorn-server: configuration error: line 3: unknown key `port`", 0), 0u) << *line;
  EXPECT_EQ(bad.wait_exit(), 1);

  // A missing argument ends with status 2, set apart from the 1 of a bad configuration.
  ChildProcess usage({kServer});
  EXPECT_EQ(usage.err_line(), "usage: vorn-server --config PATH");
  EXPECT_EQ(usage.wait_exit(), 2);
}

TEST(ServerProcess, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    ChildProcess help({kServer, flag});
    EXPECT_EQ(help.out_line(), "usage: vorn-server --config PATH") << flag;
    EXPECT_EQ(help.wait_exit(), 0) << flag;
  }
}

}  // namespace
}  // namespace vorn::test
