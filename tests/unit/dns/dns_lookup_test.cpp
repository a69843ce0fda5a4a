/*
 * Runs UdpDnsLookup against scripted DNS servers that live on the same io_context and record each
 * query they receive. The fixture's resolve builds a new lookup per call and runs the context
 * until its coroutine finishes. Tests then check the result together with the query counts, which
 * reveal whether a server was asked, passed over or never reached. The last test adds a TCP server
 * on the UDP server's port number to follow the fallback for replies that do not fit.
 */
#include "dns/dns_lookup.hpp"

#include <array>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/use_tuple.hpp"

#include "fake_dns_server.hpp"

namespace vorn::dns {
namespace {

using namespace testing;
using asio::ip::make_address;
using Addresses = std::vector<asio::ip::address>;

// Timeout for one server. Tests with silent servers wait it out in full, so it sets how long they
// run.
constexpr std::chrono::milliseconds kShort{300};

class DnsLookupTest : public ::testing::Test {
 protected:
  // The lookup is a local of this method, so its coroutine has to finish before the return;
  // run_until_done drives it to the end and hands back its result.
  LookupResult resolve(ServerList servers, std::string name, std::uint16_t qtype = kTypeA) {
    UdpDnsLookup lookup(io.get_executor(), std::move(servers), kShort);
    return run_until_done(io, lookup.resolve(std::move(name), qtype));
  }
  // Shared by the lookup and the fake servers, so running it advances both sides in one thread. As
  // a fixture member it outlives the servers and sockets declared in a test body.
  asio::io_context io;
};

TEST_F(DnsLookupTest, FirstServerWithAddressesWins) {
  FakeDnsServer first(io, answers_with({make_address("192.0.2.1"), make_address("192.0.2.2")}));
  FakeDnsServer second(io, answers_with({make_address("192.0.2.9")}));
  auto got = resolve({first.address(), second.address()}, "Game.Example.");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (Addresses{make_address("192.0.2.1"), make_address("192.0.2.2")}));
  ASSERT_EQ(first.queries().size(), 1u);
  // An answer with addresses ends the search, so later servers see no traffic at all.
  EXPECT_TRUE(second.queries().empty());
  auto q = parse_question(first.queries()[0]);
  ASSERT_TRUE(q);
  // parse_question lowercases what it reads, so this proves that the final dot was dropped but not
  // which letter case went over the wire.
  EXPECT_EQ(q->name, "game.example");
  EXPECT_EQ(q->qtype, kTypeA);
  EXPECT_EQ(first.queries()[0][2] & 0x01, 1);  // recursion desired
}

TEST_F(DnsLookupTest, FailingServersAreSkippedInOrder) {
  // Silent, then an answer without A records, then a malformed one; the
  // fourth server answers. An IPv6 server cannot be reached from the
  // IPv4 socket and is skipped too.
  FakeDnsServer quiet(io, silent());
  FakeDnsServer only_v6(io, answers_with({make_address("2001:db8::1")}));
  FakeDnsServer broken(io, [](FakeDnsServer& s, base::Bytes q, udp::endpoint from) -> asio::awaitable<void> {
    base::Bytes bad = answer(q, {make_address("192.0.2.7")});
    // Without its last byte the record's data ends before its stated length, which makes the whole
    // reply unusable.
    bad.pop_back();
    co_await s.send(bad, from);
  });
  FakeDnsServer good(io, answers_with({make_address("192.0.2.8")}));
  base::SocketAddress v6{make_address("::1"), good.address().port};
  auto got = resolve({quiet.address(), only_v6.address(), broken.address(), v6, good.address()}, "game.example");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, Addresses{make_address("192.0.2.8")});
  // Exactly one query each: a failing server is not asked a second time before the search moves
  // on.
  EXPECT_EQ(quiet.queries().size(), 1u);
  EXPECT_EQ(only_v6.queries().size(), 1u);
  EXPECT_EQ(broken.queries().size(), 1u);
  EXPECT_EQ(good.queries().size(), 1u);
}

TEST_F(DnsLookupTest, ExhaustedListReportsTheLastFailure) {
  FakeDnsServer quiet1(io, silent());
  FakeDnsServer quiet2(io, silent());
  auto got = resolve({quiet1.address(), quiet2.address()}, "game.example");
  ASSERT_FALSE(got);
  // Each failure replaces the one before it, so the message names the second server and not the
  // first.
  EXPECT_EQ(got.error().message, "DNS query to " + quiet2.address().to_string() + " timed out");
  EXPECT_EQ(quiet1.queries().size(), 1u);
  EXPECT_EQ(quiet2.queries().size(), 1u);

  // With no server there is no failure to pass on, so a fixed message is returned.
  auto none = resolve({}, "game.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no upstream DNS answered");

  // A label holds at most 63 bytes. With 64 the query cannot be encoded, and the lookup fails
  // before it sends; the count below is still the one from the first resolve.
  auto bad = resolve({quiet1.address()}, std::string(64, 'a') + ".example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(quiet1.queries().size(), 1u);  // nothing was sent
}

TEST_F(DnsLookupTest, ForgedRepliesAreIgnored) {
  // Port 0 lets the system pick a free port, which differs from the one the server holds.
  asio::ip::udp::socket other_port(io, asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  FakeDnsServer server(io, [&](FakeDnsServer& s, base::Bytes q, udp::endpoint from) -> asio::awaitable<void> {
    // Every forgery carries this address and goes out before the genuine answer. Accepting any one
    // of them would therefore show up in the result.
    const Addresses forged{make_address("203.0.113.66")};
    // Right ID and question, but from another port of the same host.
    co_await other_port.async_send_to(asio::buffer(answer(q, forged)), from, asio::use_awaitable);
    base::Bytes wrong_id = answer(q, forged);
    wrong_id[0] ^= 0x5A;
    co_await s.send(wrong_id, from);
    base::Bytes not_response = answer(q, forged);
    // Clears the top bit of the flags, so the message claims to be a query although it holds an
    // answer.
    not_response[2] &= 0x7F;
    co_await s.send(not_response, from);
    base::Bytes other_question = answer(q, forged);
    other_question[13] ^= 0x01;  // first letter of the name
    co_await s.send(other_question, from);
    base::Bytes other_type = answer(q, forged);
    // name_end is the offset just after the name's zero byte, where the two-byte type begins. The
    // byte at +1 is its low half, so type 1 becomes 15.
    other_type[parse_question(q)->name_end + 1] = 15;
    co_await s.send(other_type, from);
    // The genuine answer, with the name in another letter case (0x20 style).
    base::Bytes genuine = answer(q, {make_address("192.0.2.10")});
    genuine[13] = static_cast<std::uint8_t>(std::toupper(genuine[13]));
    co_await s.send(genuine, from);
  });
  auto got = resolve({server.address()}, "game.example");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, Addresses{make_address("192.0.2.10")});
}

TEST_F(DnsLookupTest, AaaaLookupKeepsIpv6Records) {
  FakeDnsServer v4_only(io, answers_with({make_address("192.0.2.3")}));
  FakeDnsServer v6(io, answers_with({make_address("2001:db8::5")}));
  // The first server's A record does not count for an AAAA question, so the lookup treats that
  // server as failed and goes on to the second.
  auto got = resolve({v4_only.address(), v6.address()}, "game.example", kTypeAaaa);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, Addresses{make_address("2001:db8::5")});
}

TEST_F(DnsLookupTest, SilentServersFailWithinTheBudgetNotOneTimeoutEach) {
  FakeDnsServer a(io, silent()), b(io, silent()), c(io, silent()), d(io, silent());
  // One second per server, 1.5 seconds for the whole lookup. The first server uses 1000 ms, the
  // second gets the remaining 500 ms, and nothing is left for the third and fourth.
  UdpDnsLookup lookup(io.get_executor(), {a.address(), b.address(), c.address(), d.address()},
                      std::chrono::milliseconds(1000), std::chrono::milliseconds(1500));
  const auto started = std::chrono::steady_clock::now();
  auto got = run_until_done(io, lookup.resolve("game.example", kTypeA));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos);
  // The bound leaves about two seconds of slack for a slow machine and still lies below the 4 s
  // that would mean the budget was ignored.
  EXPECT_LT(took, std::chrono::milliseconds(3500));  // four servers one by one: 4 s
  EXPECT_EQ(a.queries().size(), 1u);
  EXPECT_EQ(b.queries().size(), 1u);
  EXPECT_TRUE(c.queries().empty());
  EXPECT_TRUE(d.queries().empty());
}

// A TCP server on the UDP server's port that answers each framed query.
asio::awaitable<void> serve_tcp_answers(asio::ip::tcp::acceptor& acceptor, Addresses addresses) {
  // Serves one query per connection until the acceptor is closed. A client that breaks off early
  // costs only its own connection.
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(base::use_tuple);
    if (ec) co_return;
    std::array<std::uint8_t, 2> prefix{};
    auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(prefix), base::use_tuple);
    if (rec) continue;
    // DNS over TCP puts a two-byte big-endian length before each message; a prefix of 01 02
    // announces 258 bytes.
    base::Bytes query((std::size_t{prefix[0]} << 8) | prefix[1]);
    auto [qec, qn] = co_await asio::async_read(socket, asio::buffer(query), base::use_tuple);
    if (qec) continue;
    base::Bytes reply = answer(query, addresses);
    base::Bytes framed;
    base::ByteWriter w(framed);
    w.put_u16be(static_cast<std::uint16_t>(reply.size()));
    w.put_bytes(reply);
    co_await asio::async_write(socket, asio::buffer(framed), base::use_tuple);
  }
}

TEST_F(DnsLookupTest, TruncatedOrOversizedUdpReplyIsAskedAgainOverTcp) {
  struct Case {
    const char* what;
    bool oversized;
  };
  for (const Case& c : {Case{"TC bit", false}, Case{"larger than the buffer", true}}) {
    const bool oversized = c.oversized;
    FakeDnsServer udp_side(io,
                           [oversized](FakeDnsServer& s, base::Bytes q, udp::endpoint from) -> asio::awaitable<void> {
                             base::Bytes reply;
                             if (oversized) {
                               // 300 A records: far past any UDP buffer we keep.
                               std::vector<asio::ip::address> many(300, make_address("192.0.2.77"));
                               reply = answer(q, many);
                             } else {
                               auto parsed = parse_question(q);
                               reply = build_error_response(q, *parsed, kRcodeNoError);
                               // Without this bit the reply would be a plain answer with no
                               // addresses, and the lookup would fail, since it has no other
                               // server to ask.
                               reply[2] |= 0x02;  // TC
                             }
                             co_await s.send(reply, from);
                           });
    // UDP and TCP ports are separate spaces, so both servers can hold the same number. The lookup
    // is given a single address and uses it for the TCP retry too.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(udp_side.address().ip, udp_side.address().port));
    asio::co_spawn(io, serve_tcp_answers(acceptor, {make_address("192.0.2.5")}), asio::detached);
    auto got = resolve({udp_side.address()}, "big.example");
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, Addresses{make_address("192.0.2.5")}) << c.what;
    // Closing fails the pending accept, and that error is what lets serve_tcp_answers return.
    acceptor.close();
  }
}

}  // namespace
}  // namespace vorn::dns
