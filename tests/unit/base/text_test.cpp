/*
 * Pins down the small text helpers: parsing addresses, making strings printable for logs, checking
 * integer tokens and UTF-8, and reading switches from the environment. Most tests walk a table of
 * inputs with the exact output or verdict expected. The environment tests change process-wide
 * state, so the verbose-routes ones unset their variable before and after, and the analytics one
 * runs its cases in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/debug_text.hpp"
#include "base/destination.hpp"
#include "base/env_switch.hpp"
#include "base/printable.hpp"
#include "base/route_log.hpp"
#include "base/socket_address.hpp"
#include "base/toml_guard.hpp"
#include "base/transport_counters.hpp"
#include "base/utf8.hpp"
#include "env_var.hpp"

namespace vorn::base {
namespace {

TEST(SocketAddress, ParsesLiteralsOnly) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: rejected
  };
  // Names, missing or signed ports, octets with leading zeros, scope ids, unbracketed IPv6 and
  // leading spaces are refused. Accepted text is printed back in one form: 2001:DB8::1 comes out
  // in lower case.
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"localhost:1080", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.01:80", nullptr},
      {"127.0.0:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {"::1:53", nullptr},
      {"[::1]", nullptr},
      {"[fe80::1%1]:53", nullptr},
      {"[127.0.0.1]:53", nullptr},
      {" 127.0.0.1:80", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.shown == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->to_string(), c.shown);
    }
  }
}

TEST(SocketAddress, LoopbackRuleAndIpv4Prefix) {
  EXPECT_TRUE(is_loopback(*parse_ip_address("127.255.0.9")));
  EXPECT_TRUE(is_loopback(*parse_ip_address("::1")));
  EXPECT_FALSE(is_loopback(*parse_ip_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(*parse_ip_address("128.0.0.1")));

  auto p = parse_ipv4_prefix("10.7.0.2/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address.to_string(), "10.7.0.2");
  EXPECT_EQ(p->prefix, 24u);
  for (const char* bad : {"10.7.0.2", "10.7.0.2/33", "10.7.0.2/", "fd00::1/64", "10.7.0.2/2a"})
    EXPECT_FALSE(parse_ipv4_prefix(bad)) << bad;
}

TEST(Printable, EscapesControlsAndIllFormedBytesOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The bytes c2 9b are well-formed UTF-8 for a control character, so both are escaped, while the
  // bytes of an accented letter pass through. That literal is split because a hex escape would
  // otherwise swallow the digit 2. The last case gives its length, 3, since a plain C string would
  // end at the zero byte.
  for (const Case& c :
       {Case{"game.example", "game.example"}, Case{"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        Case{"\x1b[31m\x7f", "\\x1b[31m\\x7f"}, Case{"caf\xc3\xa9 \xe3\x80\x80", "caf\xc3\xa9 \xe3\x80\x80"},
        Case{"\xc2\x9b"
             "2J",
             "\\xc2\\x9b2J"},
        Case{"\xff\xc3", "\\xff\\xc3"}, Case{"\xe3\x80", "\\xe3\\x80"}, Case{std::string_view("a\0b", 3), "a\\x00b"}}) {
    EXPECT_EQ(printable(c.in), c.out) << c.in;
  }
  EXPECT_EQ(format_host_port("x\ny", 53), "x\\x0ay:53");
  EXPECT_EQ(format_host_port(asio::ip::make_address("2001:db8::1"), 443), "[2001:db8::1]:443");
  EXPECT_EQ(format_host_port(asio::ip::make_address("192.0.2.1"), 80), "192.0.2.1:80");
}

TEST(Destination, OneDisplayFormPerKind) {
  struct Case {
    Destination destination;
    std::uint16_t port;
    std::string_view shown;
  };
  // Domains keep their case and trailing dot, but control characters are escaped, so a name
  // holding a line break still shows as one line. IPv6 gets brackets to set its colons apart from
  // the port.
  const Case cases[] = {
      {Destination::ipv4(asio::ip::make_address_v4("192.0.2.1")), 80, "192.0.2.1:80"},
      {Destination::ipv6(asio::ip::make_address_v6("2001:db8::1")), 443, "[2001:db8::1]:443"},
      {Destination::ipv6(asio::ip::make_address_v6("::ffff:192.0.2.1")), 1, "[::ffff:192.0.2.1]:1"},
      {Destination::domain("Game.Example."), 65535, "Game.Example.:65535"},
      {Destination::domain("caf\xc3\xa9.example"), 0, "caf\xc3\xa9.example:0"},
      {Destination::domain("evil\r\nroute x -> direct"), 53, "evil\\x0d\\x0aroute x -> direct:53"},
      {Destination::domain("\x1b[2J"), 53, "\\x1b[2J:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_destination(c.destination, c.port), c.shown);
  EXPECT_EQ(Destination::domain("a").kind(), Destination::Kind::Domain);
  EXPECT_EQ(Destination::ipv4({}).kind(), Destination::Kind::Ipv4);
  EXPECT_EQ(Destination::ipv6({}).kind(), Destination::Kind::Ipv6);
}

TEST(TomlInteger, FitsInSigned64BitsAsWritten) {
  struct Case {
    std::string_view token;
    bool fits;
  };
  // The token is judged as text, with sign, underscores and base prefix. The limit is 2^63 - 1 for
  // positive numbers and -2^63 for negative ones; 0x8000000000000000 equals 2^63, so it is refused
  // rather than wrapped to a negative value.
  for (const Case& c :
       {Case{"0", true}, Case{"+1_000", true}, Case{"9223372036854775807", true}, Case{"9223372036854775808", false},
        Case{"-9223372036854775808", true}, Case{"-9223372036854775809", false}, Case{"0x7fff_ffff_ffff_ffff", true},
        Case{"0x8000000000000000", false}, Case{"0o777777777777777777777", true},
        Case{"0o1000000000000000000000", false},
        Case{"0b111111111111111111111111111111111111111111111111111111111111111", true},
        Case{"99999999999999999999999", false}, Case{"", false}, Case{"12a", false}}) {
    EXPECT_EQ(base::toml_integer_fits(c.token), c.fits) << c.token;
  }
}

// The result is the offset where the bad sequence starts, not where the fault shows: in "xy"
// followed by two bytes of a three-byte sequence it is 2. Well-formed text yields an empty result.
TEST(Utf8, RejectsIllFormedSequences) {
  EXPECT_FALSE(first_invalid_utf8("plain \xE2\x80\x94 dash \xF0\x9F\x8E\xAE"));
  EXPECT_EQ(first_invalid_utf8("ab\xC0\xAF"), 2u);         // overlong '/'
  EXPECT_EQ(first_invalid_utf8("\xED\xA0\x80"), 0u);       // surrogate
  EXPECT_EQ(first_invalid_utf8("x\xF4\x90\x80\x80"), 1u);  // above U+10FFFF
  EXPECT_EQ(first_invalid_utf8("xy\xE2\x80"), 2u);         // truncated
  EXPECT_EQ(first_invalid_utf8("\x80"), 0u);               // stray continuation
}

TEST(DebugText, QuotesAndEscapes) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(debug_quoted("dash \u2014 kept"), "\"dash \u2014 kept\"");
  EXPECT_EQ(debug_quoted("two\nlines\x1b"), "\"two\\nlines\\u{1b}\"");
}

TEST(EnvSwitch, VerboseRoutesReadAfreshEachTime) {
  vorn::test::unset_env("VORN_VERBOSE_ROUTES");
  EXPECT_FALSE(verbose_routes_enabled());
  // Matching is exact: "OFF", "False" and " 0" leave the switch on, and so does an empty value.
  // Unset means off.
  const std::pair<const char*, bool> cases[] = {
      {"", true},   {"1", true},   {"true", true},  {"false", false}, {"off", false},
      {"0", false}, {"OFF", true}, {"False", true}, {" 0", true},
  };
  for (const auto& [value, on] : cases) {
    // Where the platform cannot hold an empty variable, setting one would not test the empty case,
    // so it is skipped.
    if (*value == '\0' && !vorn::test::kEnvHoldsEmptyValues) continue;
    vorn::test::set_env("VORN_VERBOSE_ROUTES", value);
    EXPECT_EQ(verbose_routes_enabled(), on) << '"' << value << '"';
  }
  vorn::test::unset_env("VORN_VERBOSE_ROUTES");
}

// With the switch off, the text of the line decides. Tunnel routes are held back unless they are
// degraded with a fallback taken, and "warn:" counts only at the very start.
TEST(RouteLog, DirectBlockDegradedAndWarningsAlwaysPass) {
  vorn::test::unset_env("VORN_VERBOSE_ROUTES");
  EXPECT_TRUE(route_log_passes("route example.com:443 -> direct"));
  EXPECT_TRUE(route_log_passes("route [2001:db8::1]:443 -> block"));
  EXPECT_TRUE(route_log_passes("route a:1 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)"));
  EXPECT_TRUE(route_log_passes("warn: rule referenced unknown upstream `z`; using default `x`"));
  EXPECT_FALSE(route_log_passes("route a:1 -> tunnel(x)"));
  EXPECT_FALSE(route_log_passes("route a:1 -> tunnel(x) [DEGRADED, no fallback configured]"));
  EXPECT_FALSE(route_log_passes(" warn: not at the start"));
  // "False" is not one of the exact off words, so it turns verbose output on and the plain tunnel
  // line now passes.
  vorn::test::set_env("VORN_VERBOSE_ROUTES", "False");
  EXPECT_TRUE(route_log_passes("route a:1 -> tunnel(x)"));
  vorn::test::unset_env("VORN_VERBOSE_ROUTES");
}

TEST(DomainAnalyticsSwitch, ReadOnceCaseInsensitiveOff) {
  // Each case in its own child process: the switch is read once per process.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"False", false}, {"OFF", false}, {"0", false}, {"", true}, {"yes", true}, {"00", true},
  };
  for (const auto& [value, on] : cases) {
    if (value && *value == '\0' && !vorn::test::kEnvHoldsEmptyValues) continue;
    // The child reads the switch, sets the variable to the opposite, and reads again. It exits
    // with 10 for a steady on, 20 for a steady off and 30 if the answer changed, so a switch that
    // read the variable afresh would fail in either case.
    EXPECT_EXIT(
        {
          if (value) {
            vorn::test::set_env("VEILNET_DOMAIN_ANALYTICS", value);
          } else {
            vorn::test::unset_env("VEILNET_DOMAIN_ANALYTICS");
          }
          bool first = domain_analytics_enabled();
          vorn::test::set_env("VEILNET_DOMAIN_ANALYTICS", first ? "off" : "on");
          std::exit(first == domain_analytics_enabled() ? (first ? 10 : 20) : 30);
        },
        testing::ExitedWithCode(on ? 10 : 20), "")
        << (value ? value : "<unset>");
  }
}

TEST(TransportCounters, NamesInReportOrderAndIndependentValues) {
  // Names are looked up by the enumerator's number, so the enum and the name array must stay in
  // the same order.
  EXPECT_EQ(kCounterNames.front(), "reality_handshakes_ok");
  EXPECT_EQ(kCounterNames[static_cast<std::size_t>(Counter::reconnect_attempts)], "reconnect_attempts");
  EXPECT_EQ(kCounterNames[static_cast<std::size_t>(Counter::tun_udp_ingress_dropped)], "tun_udp_ingress_dropped");
  EXPECT_EQ(kCounterNames.back(), "data_bytes_received");
  TransportCounters c;
  c.add(Counter::data_bytes_sent, 1500);
  c.add(Counter::data_bytes_sent);
  EXPECT_EQ(c.get(Counter::data_bytes_sent), 1501u);
  EXPECT_EQ(c.get(Counter::data_bytes_received), 0u);
  // Equal addresses show that calls share one instance rather than receive copies.
  EXPECT_EQ(&transport_counters(), &transport_counters());
}

}  // namespace
}  // namespace vorn::base
