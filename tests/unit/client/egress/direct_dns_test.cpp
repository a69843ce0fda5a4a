// The direct DNS client: its query bytes, its reply parser (byte-level cases)
// and whole lookups against real UDP servers on loopback, with a route
// installer that records when each server's host route comes and goes.
#include "client/egress/direct_dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <array>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error_text.hpp"
#include "dns/dns_wire.hpp"
#include "wine.hpp"

namespace vorn::client::egress {
namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using base::Bytes;
using Kind = DirectDnsError::Kind;

// Hang guard for exchanges with a server that answers; a silent server is
// given a short time-out instead, since waiting for it is the point.
constexpr std::chrono::milliseconds kGuard{10000};
constexpr std::chrono::milliseconds kSilent{300};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes encoded_name(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = std::min(dotted.find('.', start), dotted.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct Record {
  std::uint16_t type;
  std::uint16_t klass;
  Bytes data;
};
Record a(std::uint8_t w, std::uint8_t x, std::uint8_t y, std::uint8_t z) { return {1, 1, {w, x, y, z}}; }
Record cname(const std::string& target) { return {5, 1, encoded_name(target)}; }

// One record, owner name as a pointer to the question.
Bytes record_bytes(const Record& r) {
  auto len = static_cast<std::uint8_t>(r.data.size());
  Bytes out{0xC0, 0x0C, 0,  static_cast<std::uint8_t>(r.type), 0, static_cast<std::uint8_t>(r.klass), 0, 0, 0,
            60,   0,    len};
  return cat(out, r.data);
}

// A server's reply to `query`: its header and question, then the records.
Bytes reply_to(const Bytes& query, const std::vector<Record>& records) {
  Bytes out = query;
  out[2] = 0x81;
  out[3] = 0x80;
  out[7] = static_cast<std::uint8_t>(records.size());
  for (const auto& r : records) out = cat(out, record_bytes(r));
  return out;
}

Bytes query_for(const std::string& name, std::uint16_t id) {
  auto q = build_direct_query(name, id);
  EXPECT_TRUE(q) << name;
  return q ? q.value() : Bytes{};
}

std::string show(const DirectDnsError& e) { return std::to_string(static_cast<int>(e.kind)) + " " + e.text; }

TEST(DirectDnsQuery, WritesARecursiveAQueryAndRefusesBadLabels) {
  const Bytes game = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0,   0,   0, 0, 4, 'g', 'a',
                      'm',  'e',  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0,   1};
  auto exact = build_direct_query("game.example", 0x1234);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact.value(), game);
  for (const char* trailing : {"game.example.", "game.example.."}) {
    auto q = build_direct_query(trailing, 0x1234);
    ASSERT_TRUE(q) << trailing;
    EXPECT_EQ(q.value(), game) << trailing;
  }
  auto longest_label = build_direct_query(std::string(63, 'x') + ".example", 1);
  EXPECT_TRUE(longest_label);

  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"", "invalid DNS label"},
      {".", "invalid DNS label"},
      {"game..example", "invalid DNS label"},
      {".game.example", "invalid DNS label"},
      {std::string(64, 'x') + ".example", "invalid DNS label"},
      // Valid labels, but over 255 bytes on the wire.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
       "DNS name too long"},
  };
  for (const auto& c : refused) {
    auto q = build_direct_query(c.name, 1);
    ASSERT_FALSE(q) << c.name;
    EXPECT_EQ(q.error().kind, Kind::InvalidInput) << c.name;
    EXPECT_EQ(q.error().text, c.text) << c.name;
  }
}

TEST(DirectDnsResponse, ParsesAndRefusesByteLevelCases) {
  const std::uint16_t id = 0x1234;
  const Bytes query = query_for("game.example", id);
  const Bytes header_only(query.begin(), query.begin() + 12);
  const Bytes reply_header = reply_to(header_only, {});  // counts: 1 question, 0 answers
  auto with_answer_count = [](Bytes b, std::uint8_t n) {
    b[7] = n;
    return b;
  };
  Bytes upper_case = reply_to(query, {a(9, 9, 9, 1)});
  for (std::size_t i = 12; i < query.size() - 4; ++i) {
    if (upper_case[i] >= 'a' && upper_case[i] <= 'z') upper_case[i] = static_cast<std::uint8_t>(upper_case[i] - 32);
  }
  Bytes other_id = reply_to(query, {a(1, 2, 3, 4)});
  other_id[1] ^= 0x01;
  Bytes not_response = reply_to(query, {a(1, 2, 3, 4)});
  not_response[2] &= 0x7F;
  Bytes no_question = with_answer_count(reply_header, 0);
  no_question[5] = 0;
  Bytes two_questions = cat(query, Bytes(query.begin() + 12, query.end()));
  two_questions[5] = 2;
  two_questions = reply_to(two_questions, {});
  Bytes owner_as_labels = reply_to(query, {});
  owner_as_labels[7] = 1;
  owner_as_labels =
      cat(owner_as_labels, cat(encoded_name("game.example"), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 7, 7, 7, 7}));

  struct Case {
    const char* what;
    Bytes response;
    std::vector<address_v4> addresses;  // expected when `error` is empty
    std::string error;
    Kind kind = Kind::InvalidData;
  };
  const std::vector<Case> cases = {
      {"A records in answer order",
       reply_to(query, {a(1, 2, 3, 4), a(5, 6, 7, 8)}),
       {address_v4({1, 2, 3, 4}), address_v4({5, 6, 7, 8})},
       ""},
      {"CNAME and A: only A", reply_to(query, {cname("edge.example"), a(5, 6, 7, 8)}), {address_v4({5, 6, 7, 8})}, ""},
      {"other class, other data length, AAAA: skipped",
       reply_to(query, {{1, 3, {1, 2, 3, 4}}, {1, 1, Bytes(16, 1)}, {28, 1, Bytes(16, 2)}}),
       {},
       ""},
      {"question echoed in other capitals", upper_case, {address_v4({9, 9, 9, 1})}, ""},
      {"owner name written out", owner_as_labels, {address_v4({7, 7, 7, 7})}, ""},
      {"11 bytes", Bytes(reply_header.begin(), reply_header.begin() + 11), {}, "short DNS response"},
      {"other ID", other_id, {}, "mismatched DNS response"},
      {"QR clear", not_response, {}, "mismatched DNS response"},
      {"question for another name",
       reply_to(query_for("evil.example", id), {a(6, 6, 6, 6)}),
       {},
       "mismatched DNS response"},
      {"question for a longer name",
       reply_to(query_for("game.example.evil", id), {a(6, 6, 6, 6)}),
       {},
       "mismatched DNS response"},
      {"question of another type",
       reply_to(cat(Bytes(query.begin(), query.end() - 4), {0, 28, 0, 1}), {}),
       {},
       "mismatched DNS response"},
      {"no question", no_question, {}, "mismatched DNS response"},
      {"question twice", two_questions, {}, "mismatched DNS response"},
      {"question name cut", cat(reply_header, {4, 'g', 'a'}), {}, "truncated DNS name"},
      {"question without its class",
       cat(reply_header, cat(encoded_name("game.example"), {0, 1})),
       {},
       "truncated DNS question"},
      {"question label of 64", cat(reply_header, {64}), {}, "invalid DNS label", Kind::InvalidInput},
      {"question pointer cut", cat(reply_header, {0xC0}), {}, "truncated DNS pointer"},
      {"answer pointer cut", cat(with_answer_count(reply_to(query, {}), 1), {0xC0}), {}, "truncated DNS pointer"},
      {"answer label of 191",
       cat(with_answer_count(reply_to(query, {a(1, 1, 1, 1)}), 2), {191}),
       {},
       "invalid DNS label",
       Kind::InvalidInput},
      {"answer with 9 fixed bytes",
       cat(with_answer_count(reply_to(query, {}), 1), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0}),
       {},
       "truncated DNS answer"},
      {"answer data cut",
       cat(with_answer_count(reply_to(query, {}), 1), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2}),
       {},
       "truncated DNS rdata"},
      {"fewer answers than counted", with_answer_count(reply_to(query, {a(1, 2, 3, 4)}), 2), {}, "truncated DNS name"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_direct_response(c.response, id, query);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text;
      EXPECT_EQ(parsed.value(), c.addresses) << c.what;
    } else {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(show(parsed.error()), show({c.kind, c.error})) << c.what;
    }
  }
}

// A DNS server on loopback: each query is recorded and answered with the
// datagrams `respond` makes of it (none: the server stays silent).
class DnsPeer {
 public:
  using Respond = std::function<std::vector<Bytes>(const Bytes& query)>;

  DnsPeer(const char* address, Respond respond)
      : socket_(io_, udp::endpoint(asio::ip::make_address_v4(address), 0)), respond_(std::move(respond)) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DnsPeer() {
    io_.stop();
    thread_.join();
  }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  std::vector<Bytes> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const asio::error_code& ec, std::size_t n) {
      if (ec) return;
      Bytes query(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
      }
      for (const auto& reply : respond_(query)) {
        asio::error_code ignored;
        socket_.send_to(asio::buffer(reply), from_, 0, ignored);
      }
      receive();
    });
  }

  asio::io_context io_;
  udp::socket socket_;
  Respond respond_;
  std::array<std::uint8_t, 2048> buffer_{};
  udp::endpoint from_;
  std::mutex mutex_;
  std::vector<Bytes> queries_;
  std::thread thread_;
};

// A server that never answers and is never read: whatever was sent to it
// is still waiting in its socket afterwards.
struct SilentPeer {
  asio::io_context io;
  udp::socket socket;
  explicit SilentPeer(const char* address) : socket(io, udp::endpoint(asio::ip::make_address_v4(address), 0)) {}
  udp::endpoint endpoint() const { return socket.local_endpoint(); }
  std::size_t waiting() { return socket.available(); }
};

DnsPeer::Respond answer(std::vector<Record> records) {
  return [records](const Bytes& q) { return std::vector<Bytes>{reply_to(q, records)}; };
}

// Installs and removes routes on paper: "add A" and "del A" in the order
// they happen; servers in `refuse` fail to get their route.
struct RouteLog {
  std::vector<std::string> events;
  std::set<std::string> refuse;

  InstallServerRoute installer() {
    return [this](address_v4 server) -> base::Result<RouteHolder, std::string> {
      std::string at = server.to_string();
      if (refuse.count(at)) return base::fail("route to " + at + " refused");
      events.push_back("add " + at);
      return RouteHolder(new int(0), [this, at](void* p) {
        delete static_cast<int*>(p);
        events.push_back("del " + at);
      });
    };
  }
};

TEST(DirectDnsLookup, AsksOneServerOverItsOwnRouteAndReturnsOnlyARecords) {
  DnsPeer server("127.0.0.1", answer({cname("edge.example"), a(192, 0, 2, 10), a(192, 0, 2, 11)}));
  RouteLog routes;
  auto result = resolve_direct_a("Game.Example.", {server.endpoint()}, routes.installer(), kGuard);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result.value(), (std::vector{address_v4({192, 0, 2, 10}), address_v4({192, 0, 2, 11})}));
  EXPECT_EQ(routes.events, (std::vector<std::string>{"add 127.0.0.1", "del 127.0.0.1"}));

  auto queries = server.queries();
  ASSERT_EQ(queries.size(), 1u);
  const Bytes& q = queries[0];
  EXPECT_EQ(q[2], 0x01) << "recursion desired";
  auto question = dns::parse_question(q);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->name, "game.example");
  EXPECT_EQ(question->qtype, dns::kTypeA);
  EXPECT_EQ(question->qclass, dns::kClassIn);
}

TEST(DirectDnsLookup, SilentFirstServerTimesOutAndItsRouteIsGoneBeforeTheSecondIsAsked) {
  if (vorn::test::running_under_wine())
    GTEST_SKIP() << "Wine does not deliver a reply from 127.0.0.2 to a socket connected to it";
  SilentPeer silent("127.0.0.1");
  DnsPeer second("127.0.0.2", answer({a(192, 0, 2, 20)}));
  RouteLog routes;
  auto result = resolve_direct_a("game.example", {silent.endpoint(), second.endpoint()}, routes.installer(), kSilent);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result.value(), std::vector{address_v4({192, 0, 2, 20})});
  EXPECT_GT(silent.waiting(), 0u) << "the first server was asked";
  EXPECT_EQ(routes.events,
            (std::vector<std::string>{"add 127.0.0.1", "del 127.0.0.1", "add 127.0.0.2", "del 127.0.0.2"}));
}

// Replies a sender could make without seeing the query, and other replies
// that fail one server; each is the lookup's error when it is the only one.
TEST(DirectDnsLookup, ServerFailuresAreRefusedWithTheirTexts) {
  auto forged_id = [](const Bytes& q) {
    Bytes r = reply_to(q, {a(6, 6, 6, 6)});
    r[0] ^= 0x5A;
    return std::vector<Bytes>{r};
  };
  auto forged_then_genuine = [](const Bytes& q) {
    Bytes r = reply_to(q, {a(6, 6, 6, 6)});
    r[1] ^= 0x01;
    return std::vector<Bytes>{r, reply_to(q, {a(192, 0, 2, 1)})};
  };
  auto other_name = [](const Bytes& q) {
    auto other = build_direct_query("bank.example", dns::message_id(q));
    return std::vector<Bytes>{reply_to(other.value(), {a(6, 6, 6, 6)})};
  };
  auto short_reply = [](const Bytes& q) { return std::vector<Bytes>{Bytes(q.begin(), q.begin() + 8)}; };

  struct Case {
    const char* what;
    DnsPeer::Respond respond;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"reply with another ID", forged_id, Kind::InvalidData, "mismatched DNS response"},
      {"forged reply ahead of the genuine one", forged_then_genuine, Kind::InvalidData, "mismatched DNS response"},
      {"right ID, question of another name", other_name, Kind::InvalidData, "mismatched DNS response"},
      {"only a CNAME", answer({cname("edge.example")}), Kind::NotFound, "empty DNS answer"},
      {"no answer records", answer({}), Kind::NotFound, "empty DNS answer"},
      {"8-byte reply", short_reply, Kind::InvalidData, "short DNS response"},
  };
  for (const auto& c : cases) {
    DnsPeer server("127.0.0.1", c.respond);
    RouteLog routes;
    auto result = resolve_direct_a("game.example", {server.endpoint()}, routes.installer(), kGuard);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(show(result.error()), show({c.kind, c.text})) << c.what;
    EXPECT_EQ(server.queries().size(), 1u) << c.what;
    EXPECT_EQ(routes.events, (std::vector<std::string>{"add 127.0.0.1", "del 127.0.0.1"})) << c.what;
  }
}

TEST(DirectDnsLookup, ForgedReplyFromTheFirstServerFallsThroughToTheSecond) {
  if (vorn::test::running_under_wine())
    GTEST_SKIP() << "Wine does not deliver a reply from 127.0.0.2 to a socket connected to it";
  DnsPeer forger("127.0.0.1", [](const Bytes& q) {
    auto other = build_direct_query("bank.example", dns::message_id(q));
    return std::vector<Bytes>{reply_to(other.value(), {a(6, 6, 6, 6)})};
  });
  DnsPeer honest("127.0.0.2", answer({a(192, 0, 2, 30)}));
  RouteLog routes;
  auto result = resolve_direct_a("game.example", {forger.endpoint(), honest.endpoint()}, routes.installer(), kGuard);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result.value(), std::vector{address_v4({192, 0, 2, 30})});
  EXPECT_EQ(forger.queries().size(), 1u);
}

TEST(DirectDnsLookup, InvalidLabelFailsAtEveryServerWithoutAQuery) {
  DnsPeer first("127.0.0.1", answer({a(192, 0, 2, 1)}));
  DnsPeer second("127.0.0.2", answer({a(192, 0, 2, 2)}));
  RouteLog routes;
  auto result = resolve_direct_a(std::string(64, 'x') + ".example", {first.endpoint(), second.endpoint()},
                                 routes.installer(), kGuard);
  ASSERT_FALSE(result);
  EXPECT_EQ(show(result.error()), show({Kind::InvalidInput, "invalid DNS label"}));
  EXPECT_TRUE(first.queries().empty());
  EXPECT_TRUE(second.queries().empty());
  EXPECT_EQ(routes.events,
            (std::vector<std::string>{"add 127.0.0.1", "del 127.0.0.1", "add 127.0.0.2", "del 127.0.0.2"}));
}

TEST(DirectDnsLookup, RouteFailureSkipsTheServerWithoutSendingToIt) {
  if (vorn::test::running_under_wine())
    GTEST_SKIP() << "Wine does not deliver a reply from 127.0.0.2 to a socket connected to it";
  SilentPeer unrouted("127.0.0.1");
  DnsPeer second("127.0.0.2", answer({a(192, 0, 2, 40)}));
  RouteLog routes;
  routes.refuse = {"127.0.0.1"};
  auto result = resolve_direct_a("game.example", {unrouted.endpoint(), second.endpoint()}, routes.installer(), kGuard);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result.value(), std::vector{address_v4({192, 0, 2, 40})});
  EXPECT_EQ(unrouted.waiting(), 0u);
  EXPECT_EQ(routes.events, (std::vector<std::string>{"add 127.0.0.2", "del 127.0.0.2"}));

  routes.refuse = {"127.0.0.1", "127.0.0.2"};
  auto none = resolve_direct_a("game.example", {unrouted.endpoint(), second.endpoint()}, routes.installer(), kGuard);
  ASSERT_FALSE(none);
  EXPECT_EQ(show(none.error()), show({Kind::Io, "DNS host route install failed: route to 127.0.0.2 refused"}));
  EXPECT_EQ(unrouted.waiting(), 0u);
}

// When every server fails, the last one's error is the lookup's.
TEST(DirectDnsLookup, AllServersFailedGivesTheLastError) {
  const udp::endpoint v6(asio::ip::make_address("::1"), 53);
  {
    DnsPeer cname_only("127.0.0.1", answer({cname("edge.example")}));
    SilentPeer silent("127.0.0.2");
    RouteLog routes;
    auto result =
        resolve_direct_a("game.example", {cname_only.endpoint(), silent.endpoint()}, routes.installer(), kSilent);
    ASSERT_FALSE(result);
    EXPECT_EQ(show(result.error()), show({Kind::Io, base::error_text(asio::error::timed_out)}));
  }
  {
    SilentPeer silent("127.0.0.1");
    DnsPeer cname_only("127.0.0.2", answer({cname("edge.example")}));
    RouteLog routes;
    auto result =
        resolve_direct_a("game.example", {silent.endpoint(), cname_only.endpoint(), v6}, routes.installer(), kSilent);
    ASSERT_FALSE(result);
    EXPECT_EQ(show(result.error()), show({Kind::InvalidInput, "direct DNS server must be IPv4"}));
    EXPECT_EQ(routes.events,
              (std::vector<std::string>{"add 127.0.0.1", "del 127.0.0.1", "add 127.0.0.2", "del 127.0.0.2"}))
        << "no route for a server that is not IPv4";
  }
  {
    DnsPeer server("127.0.0.1", answer({a(192, 0, 2, 50)}));
    RouteLog routes;
    auto result = resolve_direct_a("game.example", {v6, server.endpoint()}, routes.installer(), kGuard);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result.value(), std::vector{address_v4({192, 0, 2, 50})});
  }
  RouteLog routes;
  auto nothing = resolve_direct_a("game.example", {}, routes.installer(), kGuard);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(show(nothing.error()), show({Kind::NotFound, "no DNS answer"}));
}

TEST(DirectDnsLookup, BuiltInServersAndTimeOut) {
  EXPECT_EQ(default_direct_dns_servers(),
            (std::vector{udp::endpoint(address_v4({8, 8, 8, 8}), 53), udp::endpoint(address_v4({1, 1, 1, 1}), 53)}));
  EXPECT_EQ(kDirectDnsTimeout, std::chrono::milliseconds(2000));
}

TEST(DirectDnsLookup, ConfiguredServerReplacesTheBuiltInOnes) {
  EXPECT_EQ(direct_dns_servers(std::string("192.0.2.53:5353")),
            std::vector{udp::endpoint(address_v4({192, 0, 2, 53}), 5353)});
  EXPECT_EQ(direct_dns_servers(std::nullopt), default_direct_dns_servers());
  EXPECT_EQ(direct_dns_servers(std::string("not an address")), default_direct_dns_servers());
}

}  // namespace
}  // namespace vorn::client::egress
