/*
 * Pins the control protocol's JSON text and its length-prefixed framing down to the byte. Requests
 * are parsed from literal JSON and compared with values from the Request factories. For a
 * response, one expected string usually checks the writer and then goes through the parser, so the
 * two directions cannot drift apart. The framing test joins both halves by wrapping serialized
 * messages with append_frame and decoding the prefix with frame_length.
 */
#include <gtest/gtest.h>

#include "control/control_frame.hpp"
#include "control/control_request.hpp"
#include "control/control_response.hpp"

namespace vorn::control {
namespace {

TEST(ControlRequest, ParsesTaggedObjectsStrictly) {
  using namespace std::string_view_literals;
  struct Case {
    // A plain literal converted to a view stops at its first NUL. The rows with an embedded NUL
    // need the sv suffix, or the parser would see only a valid quit request.
    std::string_view json;
    std::optional<Request> expected;
  };
  // Accepted rows allow either key order, an unknown key and white space around the value. Refused
  // rows cover a wrong value type, a missing field, other letter case, a non-object and a second
  // value after the first. Invalid UTF-8 is refused even inside the unknown key "x", while the
  // bytes EF BB BF are ordinary text once they stand inside a string.
  const Case cases[] = {
      {R"j({"kind":"ping"})j", Request::ping()},
      {" \n{\"kind\" : \"status\"}\t", Request::status()},
      {R"j({"kind":"quit","extra":[1,2]})j", Request::quit()},
      {R"j({"active":false,"kind":"set_active"})j", Request::set_active(false)},
      {R"j({"kind":"set_active","active":true})j", Request::set_active(true)},
      {R"j({"kind":"set_mode","mode":"tun"})j", Request::set_mode(ClientMode::Tun)},
      {R"j({"kind":"set_mode","mode":"proxy"})j", Request::set_mode(ClientMode::Proxy)},
      {R"j({"kind":"set_active","active":"yes"})j", std::nullopt},
      {R"j({"kind":"set_active"})j", std::nullopt},
      {R"j({"kind":"set_mode","mode":"TUN"})j", std::nullopt},
      {R"j({"kind":"Ping"})j", std::nullopt},
      {R"j({"kind":7})j", std::nullopt},
      {R"j({"mode":"tun"})j", std::nullopt},
      {R"j(["ping"])j", std::nullopt},
      {R"j({"kind":"ping"} {"kind":"ping"})j", std::nullopt},
      {R"j({"kind":"ping"}x)j", std::nullopt},
      {"{\"kind\":\"ping\",\"x\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
      // Only JSON white space may surround the value: no NUL, no byte-order mark.
      {"{\"kind\":\"quit\"}\0\xff garbage"sv, std::nullopt},
      {"{\"kind\":\"quit\"}\0"sv, std::nullopt},
      {"\xEF\xBB\xBF{\"kind\":\"quit\"}", std::nullopt},
      {"{\"kind\":\"quit\"}\xEF\xBB\xBF", std::nullopt},
      {"{\"kind\":\"ping\",\"x\":\"\xEF\xBB\xBF\"}", Request::ping()},
  };
  // The copy to std::string makes gtest print NUL and control bytes escaped, so a failing row can
  // be told from its neighbours.
  for (const auto& c : cases)
    EXPECT_EQ(parse_request(c.json), c.expected) << testing::PrintToString(std::string(c.json));
}

TEST(ControlFrame, PingAndPongFramesAreByteExact) {
  base::Bytes frame;
  ASSERT_TRUE(append_frame(frame, serialize_request(Request::ping())));
  const std::string ping = R"j({"kind":"ping"})j";
  // The prefix is the body length in little-endian order, without the four prefix bytes:
  // {"kind":"ping"} has 15 bytes, hence 0x0F first.
  base::Bytes expected = {0x0F, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), ping.begin(), ping.end());
  EXPECT_EQ(frame, expected);

  base::Bytes pong;
  ASSERT_TRUE(append_frame(pong, serialize_response(ControlResponse::pong())));
  EXPECT_EQ(std::string(pong.begin() + 4, pong.end()), R"j({"kind":"pong"})j");
  EXPECT_EQ(frame_length({pong[0], pong[1], pong[2], pong[3]}), 15u);
  // Little-endian 01 00 10 00 is 0x00100001, or 1048577, one past the request limit. frame_length
  // reports such a length as it stands, so comparing it with the limit is left to the caller.
  EXPECT_EQ(frame_length({0x01, 0x00, 0x10, 0x00}), kMaxRequestBytes + 1);
}

TEST(ControlResponse, StatusReportKeysInOrderAndCompact) {
  StatusReport r;
  r.active = false;
  r.mode = "proxy";
  r.default_action = "proxy(edge)";
  r.upstreams.push_back(UpstreamStatus("edge", "edge.example:443", 2, "rtt 12.5 ms", "reality"));
  r.upstreams.back().heartbeat_rtt_ms = 21.25;
  r.upstreams.back().jitter_ms = 1.5;
  r.upstreams.back().loss_pct = 25;
  // A missing sample is written as null and keeps its place in the list, so the history does not
  // close up over gaps.
  r.upstreams.back().rtt_history = {20.0, std::nullopt, 22.5};
  // The UDP jitter stays unset on purpose: once UDP is measured, all four UDP keys appear and the
  // unset one is null. The second upstream has no UDP values and its keys are left out entirely.
  r.upstreams.back().udp_rtt_ms = 18.5;
  r.upstreams.back().udp_loss_pct = 50;
  r.upstreams.back().udp_rtt_history = {std::nullopt, 18.5};
  r.upstreams.back().state = "excluded";
  r.upstreams.back().bytes_sent = 7;
  r.upstreams.back().bytes_received = 9;
  // The quote in the id checks string escaping. The fields left alone here show the defaults in
  // the output: null timings, 0.0 loss, an empty history and "healthy".
  r.upstreams.push_back(UpstreamStatus("b\"q", "b:1", 0, std::nullopt, "standard"));
  r.active_upstream_id = "0123456789abcdef";
  r.transport_counters[static_cast<std::size_t>(base::Counter::data_bytes_sent)] = 42;
  r.playlift_warning = std::string(kPlayliftWarning);
  r.flows.push_back({3, "game.exe", "1.2.3.4:27015", "edge", 100, 200});

  std::string counters;
  // Every counter is written, zeros included, in the order of kCounterNames, so the expected text
  // is built from that table and follows it when counters are added.
  for (std::size_t i = 0; i < base::kCounterCount; ++i) {
    counters += (i ? "," : "") + std::string("\"") + std::string(base::kCounterNames[i]) +
                "\":" + (i == static_cast<std::size_t>(base::Counter::data_bytes_sent) ? "42" : "0");
  }
  // The measurement and flow keys come after the keys that were there before
  // them; the native UDP ones only where native UDP is measured.
  const std::string expected =
      R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(edge)","upstreams":[)j"
      R"j({"id":"edge","server":"edge.example:443","warm_connections":2,"last_error":"rtt 12.5 ms","tls_mode":"reality",)j"
      R"j("heartbeat_rtt_ms":21.25,"jitter_ms":1.5,"loss_pct":25.0,"rtt_history":[20.0,null,22.5],)j"
      R"j("udp_rtt_ms":18.5,"udp_jitter_ms":null,"udp_loss_pct":50.0,"udp_rtt_history":[null,18.5],"state":"excluded",)j"
      R"j("bytes_sent":7,"bytes_received":9},)j"
      R"j({"id":"b\"q","server":"b:1","warm_connections":0,"last_error":null,"tls_mode":"standard",)j"
      R"j("heartbeat_rtt_ms":null,"jitter_ms":null,"loss_pct":0.0,"rtt_history":[],"state":"healthy",)j"
      R"j("bytes_sent":0,"bytes_received":0}],)j"
      R"j("active_upstream_id":"0123456789abcdef","transport_counters":{)j" +
      counters +
      R"j(},"playlift_warning":"PlayLift UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.",)j"
      R"j("flows":[{"id":3,"program":"game.exe","destination":"1.2.3.4:27015","path":"edge","bytes_sent":100,"bytes_received":200}]})j";
  auto response = ControlResponse::with_status(r);
  EXPECT_EQ(serialize_response(response), expected);
  EXPECT_EQ(parse_response(expected), response);

  // A client that sends none of the added keys still reads: unmeasured, healthy, no flows.
  const std::string before =
      R"j({"kind":"status","active":true,"mode":"proxy","default_action":"direct","upstreams":[)j"
      R"j({"id":"a","server":"a:1","warm_connections":1,"last_error":null,"tls_mode":"standard"}],)j"
      R"j("active_upstream_id":null,"transport_counters":{)j" +
      counters + R"j(},"playlift_warning":null})j";
  auto parsed = parse_response(before);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->status.upstreams.size(), 1u);
  // Keys absent from the text must leave the same defaults that the UpstreamStatus constructor
  // sets, or this comparison fails.
  EXPECT_EQ(parsed->status.upstreams[0], UpstreamStatus("a", "a:1", 1, std::nullopt, "standard"));
  EXPECT_TRUE(parsed->status.flows.empty());
  // A wrong type in an added key is refused like one in any other key.
  std::string bad = expected;
  // The replacement is also 18 characters, padded with spaces that JSON permits, so the number in
  // place of a string is the only thing wrong with the text.
  bad.replace(bad.find(R"j("state":"excluded")j"), 18, R"j("state":17        )j");
  EXPECT_EQ(parse_response(bad), std::nullopt);
}

TEST(ControlResponse, OkAndErrRoundTrip) {
  EXPECT_EQ(serialize_response(ControlResponse::ok()), R"j({"kind":"ok"})j");
  auto err = ControlResponse::err(std::string(kModeSwitchUnsupported));
  EXPECT_EQ(
      serialize_response(err),
      R"j({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})j");
  EXPECT_EQ(parse_response(serialize_response(err)), err);
  EXPECT_EQ(parse_response(R"j({"kind":"err"})j"), std::nullopt);
  // The object takes 13 bytes, so the explicit length of 15 brings the NUL and the x into the
  // view.
  EXPECT_EQ(parse_response(std::string_view("{\"kind\":\"ok\"}\0x", 15)), std::nullopt);
  EXPECT_EQ(parse_response("\xEF\xBB\xBF{\"kind\":\"ok\"}"), std::nullopt);
}

}  // namespace
}  // namespace vorn::control
