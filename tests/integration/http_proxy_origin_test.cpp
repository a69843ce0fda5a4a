// An HTTP proxy connection that a program reuses for another origin: each
// request reaches the origin it names and no other, on the direct route and
// through the tunnel to the reference server. The origins keep their
// connections alive unless asked to close, as real ones do.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;

// An HTTP/1.1 origin that answers every request with its own name and keeps
// the connection for the next request unless the request said
// "Connection: close". It records each request head it gets.
class KeepAliveOrigin {
 public:
  explicit KeepAliveOrigin(std::string name)
      : name_(std::move(name)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveOrigin() {
    asio::error_code ignored;
    stopping_ = true;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto s = std::make_shared<tcp::socket>(io_);
      asio::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) break;
      workers_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(tcp::socket& s) {
    std::string buffer;
    asio::error_code ec;
    for (;;) {
      const std::size_t n = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
      if (ec) return;
      std::string head = buffer.substr(0, n);
      buffer.erase(0, n);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      const std::string body = name_ + "\n";
      asio::write(
          s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body), ec);
      if (ec || head.find("Connection: close\r\n") != std::string::npos) return;
    }
  }

  std::string name_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string get(const KeepAliveOrigin& origin, const std::string& path) {
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
}

class HttpProxyOrigins : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string route = GetParam();
    rig_ = std::make_unique<Rig>("", route == "direct" ? "[routing]\ndefault_action = { kind = \"direct\" }\n" : "");
    ASSERT_NE(rig_->proxy_port, 0);
  }
  std::unique_ptr<Rig> rig_;
  KeepAliveOrigin a_{"origin-a"};
  KeepAliveOrigin b_{"origin-b"};
};

TEST_P(HttpProxyOrigins, CurlGetsEachOriginsOwnAnswerOverOneProxy) {
  ChildProcess curl({"/usr/bin/curl", "-sS", "--max-time", "10", "--proxy", "http://" + rig_->proxy(), a_.url("/one"),
                     b_.url("/two"), a_.url("/three")});
  EXPECT_EQ(curl.out_line(), "origin-a");
  EXPECT_EQ(curl.out_line(), "origin-b");
  EXPECT_EQ(curl.out_line(), "origin-a");
  EXPECT_EQ(curl.wait_exit(), 0);
  ASSERT_EQ(a_.heads().size(), 2u);
  EXPECT_EQ(a_.heads()[0].rfind("GET /one HTTP/1.1\r\n", 0), 0u) << a_.heads()[0];
  EXPECT_EQ(a_.heads()[1].rfind("GET /three HTTP/1.1\r\n", 0), 0u) << a_.heads()[1];
  ASSERT_EQ(b_.heads().size(), 1u);
  EXPECT_EQ(b_.heads()[0].rfind("GET /two HTTP/1.1\r\n", 0), 0u) << b_.heads()[0];
}

// A program that ignores the answer's "Connection: close", and one that
// pipelines: the second request never reaches the first origin, and the
// first answer arrives whole.
TEST_P(HttpProxyOrigins, ASecondRequestOnTheConnectionNeverReachesTheFirstOrigin) {
  for (const bool pipelined : {false, true}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), rig_->proxy_port});
    const std::string first = get(a_, "/first");
    const std::string second = get(b_, "/second");
    asio::write(s, asio::buffer(pipelined ? first + second : first));
    std::string reply;
    asio::error_code ec;
    asio::read_until(s, asio::dynamic_buffer(reply), "origin-a\n", ec);
    ASSERT_FALSE(ec) << ec.message() << " pipelined=" << pipelined << ": " << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    if (!pipelined) asio::write(s, asio::buffer(second), ec);
    // The rest is no answer from the first origin: the connection ends.
    const std::string rest = read_until_end(s, std::chrono::seconds(10));
    EXPECT_EQ(rest.find("origin-a"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("<eof>") || rest.ends_with("<reset>")) << rest;
  }
  for (const auto& head : a_.heads()) EXPECT_EQ(head.find("/second"), std::string::npos) << head;
  EXPECT_EQ(a_.heads().size(), 2u);
  EXPECT_TRUE(b_.heads().empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, HttpProxyOrigins, testing::Values("direct", "tunnel"));

}  // namespace
}  // namespace vorn::test
