#include <gtest/gtest.h>

#include "client/inbound/http_request.hpp"

namespace vorn::client {
namespace {

base::Destination v4(const char* a) { return base::Destination::ipv4(asio::ip::make_address_v4(a)); }
base::Destination v6(const char* a) { return base::Destination::ipv6(asio::ip::make_address_v6(a)); }
base::Destination name(const char* n) { return base::Destination::domain(n); }

TEST(HttpAuthority, HostPortForms) {
  struct Case {
    const char* text;
    std::optional<HttpAuthority> expected;
  };
  const Case cases[] = {
      {"203.0.113.5", HttpAuthority{v4("203.0.113.5"), 80}},
      {"203.0.113.5:8080", HttpAuthority{v4("203.0.113.5"), 8080}},
      {"user:pw@example.com:81", HttpAuthority{name("example.com"), 81}},
      {" example.com ", HttpAuthority{name("example.com"), 80}},
      {"2001:db8::1", HttpAuthority{v6("2001:db8::1"), 80}},
      {"[2001:db8::1]:443", HttpAuthority{v6("2001:db8::1"), 443}},
      {"[2001:db8::1]", HttpAuthority{v6("2001:db8::1"), 80}},
      {"example.com:0", HttpAuthority{name("example.com:0"), 80}},
      {"example.com:65536", HttpAuthority{name("example.com:65536"), 80}},
      {"example.com:http", HttpAuthority{name("example.com:http"), 80}},
      {"127.0.0.2:000080", HttpAuthority{v4("127.0.0.2"), 80}},
      {"example.com:0000000000443", HttpAuthority{name("example.com"), 443}},
      {"example.com:000", HttpAuthority{name("example.com:000"), 80}},
      {"example.com:99999999999999999999", HttpAuthority{name("example.com:99999999999999999999"), 80}},
      {"[::1]:0", HttpAuthority{v6("::1"), 0}},
      {"[::1]:00443", HttpAuthority{v6("::1"), 443}},
      {"[::1]:65536", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[2001:db8::1]:x", std::nullopt},
      {"[zz]:80", std::nullopt},
      {"", std::nullopt},
      {"user@", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_authority(c.text, 80), c.expected) << c.text;
}

std::string pending(const HttpRequest& r) { return std::string(r.pending.begin(), r.pending.end()); }

TEST(HttpRequestHead, ConnectAndPlainForms) {
  auto connect = parse_http_request("connect 10.0.0.1:8443 HTTP/1.1\r\nHost: x\r\n\r\n", "tls-hello");
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->connect);
  EXPECT_EQ(connect->destination, (HttpAuthority{v4("10.0.0.1"), 8443}));
  EXPECT_EQ(pending(*connect), "tls-hello");

  auto bare = parse_http_request("CONNECT 203.0.113.5 HTTP/1.1\r\n\r\n", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->destination.port, 443);

  auto absolute = parse_http_request("GET http://203.0.113.5/a?b HTTP/1.1\r\nAccept: */*\r\n\r\n", "body");
  ASSERT_TRUE(absolute);
  EXPECT_FALSE(absolute->connect);
  EXPECT_EQ(absolute->destination, (HttpAuthority{v4("203.0.113.5"), 80}));
  // No Content-Length: the bytes after the head are no body of this request.
  EXPECT_EQ(pending(*absolute), "GET /a?b HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  auto no_path = parse_http_request("GET HTTP://example.com HTTP/1.0\r\n\r\n", "");
  ASSERT_TRUE(no_path);
  EXPECT_EQ(pending(*no_path), "GET / HTTP/1.0\r\nConnection: close\r\n\r\n");

  auto path_form = parse_http_request("GET / HTTP/1.1\r\nX: y\r\nhOST:  203.0.113.5:8080 \r\n\r\n", "");
  ASSERT_TRUE(path_form);
  EXPECT_EQ(path_form->destination, (HttpAuthority{v4("203.0.113.5"), 8080}));
  EXPECT_EQ(pending(*path_form), "GET / HTTP/1.1\r\nX: y\r\nhOST:  203.0.113.5:8080 \r\nConnection: close\r\n\r\n");

  auto empty_host_skipped = parse_http_request("GET / HTTP/1.1\r\nHost:\r\nHost: a.example\r\n\r\n", "");
  ASSERT_TRUE(empty_host_skipped);
  EXPECT_EQ(empty_host_skipped->destination, (HttpAuthority{name("a.example"), 80}));
}

// A plain request is its connection's only one: the connection's own
// options give way to "Connection: close" (an upgrade keeps them), and of
// the bytes after the head only the request's body goes with it.
TEST(HttpRequestHead, PlainRequestCarriesItsBodyAndAsksTheOriginToClose) {
  struct Case {
    const char* name;
    std::string head, leftover, pending;
  };
  const std::string line = "POST http://a.example/p HTTP/1.1\r\n";
  const std::string sent = "POST /p HTTP/1.1\r\n";
  const std::string close = "Connection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"keep-alive options dropped",
       line + "Connection: keep-alive\r\nKeep-Alive: 5\r\nProxy-Connection: x\r\nA: b\r\n\r\n", "",
       sent + "A: b\r\n" + close},
      {"length: the body, not the next request", line + "Content-Length: 4\r\n\r\n", "bodyGET http://b/ HTTP/1.1",
       sent + "Content-Length: 4\r\n" + close + "body"},
      {"length larger than what came", line + "Content-Length: 10\r\n\r\n", "part",
       sent + "Content-Length: 10\r\n" + close + "part"},
      {"chunked to its last chunk", line + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\nGET",
       sent + "Transfer-Encoding: gzip, chunked\r\n" + close + "3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n"},
      {"upgrade unchanged, later bytes its own", line + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "frames",
       sent + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\nframes"},
  };
  for (const auto& c : cases) {
    auto r = parse_http_request(c.head, c.leftover);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(pending(*r), c.pending) << c.name;
  }
}

TEST(HttpMessageEnd, FollowsTheBodyByteByByteWhateverTheReads) {
  struct Case {
    const char* name;
    std::string head, bytes;
    std::size_t body;  // how many of `bytes` are the request's
  };
  const std::string line = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::vector<Case> cases = {
      {"no body", line + "\r\n", "GET /", 0},
      {"length", line + "Content-Length: 5\r\n\r\n", "12345GET", 5},
      {"equal lengths", line + "Content-Length: 2, 2\r\n\r\n", "12GET", 2},
      {"chunked", line + "Transfer-Encoding: chunked\r\n\r\n", "A\r\n0123456789\r\n0\r\n\r\nGET", 20},
      {"chunked, trailer", line + "Transfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n0\r\nA: b\r\n\r\nX", 17},
      {"chunked, broken size", line + "Transfer-Encoding: chunked\r\n\r\n", "zz\r\n", 0},
      {"upgrade", line + "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n\r\n", "anything", 8},
  };
  for (const auto& c : cases) {
    // Whole, then one byte per read: the same end.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      auto end = HttpMessageEnd::of_request(c.head);
      ASSERT_TRUE(end) << c.name;
      std::size_t body = 0;
      for (std::size_t at = 0; at < c.bytes.size(); at += step) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data()) + at;
        const std::size_t n = std::min(step, c.bytes.size() - at);
        const std::size_t kept = end->consume({p, n});
        body += kept;
        if (kept < n) break;
      }
      EXPECT_EQ(body, c.body) << c.name << " step " << step;
    }
  }
  for (const char* head : {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"})
    EXPECT_FALSE(HttpMessageEnd::of_request(head)) << head;
}

TEST(HttpRequestHead, MalformedRequestsGet400) {
  for (const char* head : {
           "GET / HTTP/1.1\r\n\r\n",                     // no Host
           "GET https://example.com/ HTTP/1.1\r\n\r\n",  // not http
           "GET ftp://example.com/ HTTP/1.1\r\n\r\n",
           "GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n",      // four tokens
           "GET / FTP/1.1\r\nHost: a\r\n\r\n",             // version
           "GET example.com HTTP/1.1\r\nHost: a\r\n\r\n",  // neither URI nor path
           "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n",         // unparsable Host ends the search
           "GET / HTTP/1.1\r\nHost: caf\xe9\r\n\r\n",      // not UTF-8
           // A bare-LF blank line inside: the origin would take the rest as
           // a second request.
           "GET http://a/ HTTP/1.1\r\nX: 1\n\r\nGET http://b/ HTTP/1.1\r\n\r\n",
           "GET http://a/ HTTP/1.1\r\nX: 1\n\nHost: b\r\n\r\n",
           "GET http://a/ HTTP/1.1\r\nProxy-Connection: x\n\r\n\r\n",
       }) {
    EXPECT_FALSE(parse_http_request(head, "")) << head;
  }
  EXPECT_TRUE(parse_http_request("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", ""));
}

}  // namespace
}  // namespace vorn::client
