// VFLOW codec: wire layouts, every limit at its edge, and the error each
// malformed input maps to (with its display text).
#include <gtest/gtest.h>

#include "cloak/vflow_codec.hpp"
#include "support/hex.hpp"

namespace vorn::cloak {
namespace {

using test::hex;
using test::unhex;
using K = VflowError::Kind;

// This target takes five bytes on the wire, 01 for the address type and 0a010203 for the address,
// which is the run to look for in the hex strings below.
const base::Destination kV4 = base::Destination::ipv4(asio::ip::make_address_v4("10.1.2.3"));

// Each kind decides how its number is printed: versions and sizes come out in decimal, while
// commands, address types, control ops and flags come out as 0x with two hex digits. Flags value 4
// therefore reads 0x04. Kinds built without a number print fixed text.
TEST(VflowError, DisplayTexts) {
  struct Case {
    VflowError e;
    const char* text;
  } cases[] = {
      {{K::Empty}, "empty VFLOW payload"},
      {{K::Truncated}, "truncated VFLOW payload"},
      {{K::UnsupportedVersion, 7}, "unsupported VFLOW version 7"},
      {{K::UnknownCommand, 0x0a}, "unknown VFLOW command 0x0a"},
      {{K::UnknownAddressType, 2}, "unknown VFLOW address type 0x02"},
      {{K::UnknownControlOp, 0xff}, "unknown VFLOW control op 0xff"},
      {{K::InvalidDomainLength}, "invalid VFLOW domain length"},
      {{K::InvalidDomain}, "invalid VFLOW domain"},
      {{K::ReservedFlags, 4}, "reserved VFLOW flags set: 0x04"},
      {{K::InitialDataTooLarge, 61441}, "VFLOW initial_data too large: 61441"},
      {{K::DatagramPayloadTooLarge, 65508}, "VFLOW datagram payload too large: 65508"},
      {{K::ControlFrameTooLarge, 4097}, "VFLOW control frame too large: 4097"},
      {{K::TrailingBytes}, "unexpected trailing VFLOW bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
}

TEST(VflowRequest, WireLayoutsAndRoundTrip) {
  auto connect = VflowRequest::make(VflowCommand::Connect, kV4, 443, base::Bytes{'h', 'i'});
  // make() sets bit 0 of the flags because initial data was passed. The UDP request further down
  // passes none and gets 0.
  EXPECT_EQ(connect.flags, 0x01);
  auto enc = encode_request(connect);
  ASSERT_TRUE(enc);
  // Read it as version 00, command 01, address type 01 with 0a010203, port 01bb (443, high byte
  // first), flags 01, then "hi" as 6869. The data has no length field, so it runs to the end of
  // the input.
  EXPECT_EQ(hex(*enc), "0001010a01020301bb016869");
  auto dec = decode_request(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, connect);

  auto udp = VflowRequest::make(VflowCommand::UdpAssociate, base::Destination::domain("a.io"), 53);
  EXPECT_EQ(udp.flags, 0);
  enc = encode_request(udp);
  ASSERT_TRUE(enc);
  // A domain is type 03, one length byte (04) and the name itself, followed by port 0035 and flags
  // 00.
  EXPECT_EQ(hex(*enc), "00020304612e696f003500");
  EXPECT_EQ(*decode_request(*enc), udp);

  auto v6 = VflowRequest::make(VflowCommand::Connect, base::Destination::ipv6(asio::ip::make_address_v6("::1")), 80);
  enc = encode_request(v6);
  ASSERT_TRUE(enc);
  // IPv6 is address type 04 with 16 raw bytes and no length byte, then port 0050 and flags 00.
  EXPECT_EQ(hex(*enc),
            "000104000000000000000000000000000000010050"
            "00");
  EXPECT_EQ(*decode_request(*enc), v6);
}

TEST(VflowRequest, EncoderChecks) {
  // The flags are overwritten after make() so that the encoder's own check is exercised, not the
  // value make() would choose.
  auto req = VflowRequest::make(VflowCommand::Connect, kV4, 1);
  req.flags = 0x02;  // bit 1 is defined, not reserved
  EXPECT_TRUE(encode_request(req));
  req.flags = 0x04;
  auto r = encode_request(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (VflowError{K::ReservedFlags, 4}));
  EXPECT_EQ(r.error().message().substr(r.error().message().size() - 2), "04");

  req = VflowRequest::make(VflowCommand::Connect, kV4, 1, base::Bytes(VFLOW_MAX_INITIAL_DATA, 1));
  auto ok = encode_request(req);
  ASSERT_TRUE(ok);
  // The ten bytes are version, command, address type, four address bytes, two port bytes and
  // flags. The data limit does not count them, so a full request is longer than the limit itself.
  EXPECT_EQ(ok->size(), 10 + VFLOW_MAX_INITIAL_DATA);
  EXPECT_EQ(decode_request(*ok)->initial_data.size(), VFLOW_MAX_INITIAL_DATA);
  req = VflowRequest::make(VflowCommand::Connect, kV4, 1, base::Bytes(VFLOW_MAX_INITIAL_DATA + 1, 1));
  EXPECT_EQ(encode_request(req).error(), (VflowError{K::InitialDataTooLarge, 61441}));
  // The size check holds even when the flag says no data follows.
  req.flags = 0;
  EXPECT_EQ(encode_request(req).error(), (VflowError{K::InitialDataTooLarge, 61441}));
}

// The name length must fit the single length byte and may not be zero, so 1 and 255 pass while 0
// and 256 fail. In the accented name it is the bytes c3 and a9, both above 0x7f, that cause the
// refusal.
TEST(VflowAddress, DomainRules) {
  struct Case {
    std::string name;
    bool ok;
    // Read only for failing cases; the passing rows put Empty here as a filler.
    K kind;
  } cases[] = {
      {"x", true, K::Empty},
      {std::string(255, 'a'), true, K::Empty},
      {"", false, K::InvalidDomainLength},
      {std::string(256, 'a'), false, K::InvalidDomainLength},
      {"caf\xc3\xa9.fr", false, K::InvalidDomain},
      {"under_score!*", true, K::Empty},  // no label rules beyond ASCII
  };
  for (const auto& c : cases) {
    // The 0xee byte stands for data already in the buffer. encode_address appends, so its output
    // has to be measured from there.
    base::Bytes buf = {0xee};
    auto st = encode_address(buf, base::Destination::domain(c.name));
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, c.kind);
      EXPECT_EQ(buf.size(), 1u);  // nothing appended on failure
    } else {
      // One byte already present, then the type and length bytes, then the name: 255 letters give
      // 258.
      EXPECT_EQ(buf.size(), 1 + 2 + c.name.size());
    }
  }
}

// Fields are judged in wire order, so the first bad one decides the error. A lone 01 is an
// unsupported version, not a truncated request, and address type 02 is refused before any address
// bytes are needed. For domains the length comes first: 0280 promises two bytes and has one, so it
// is truncated, whereas 0180 is complete and fails as non-ASCII. With flags 00, one further byte
// counts as trailing.
TEST(VflowRequest, DecoderErrors) {
  struct Case {
    const char* hex;
    VflowError e;
  } cases[] = {
      {"", {K::Empty}},
      {"01", {K::UnsupportedVersion, 1}},
      {"00", {K::Truncated}},
      {"0003", {K::UnknownCommand, 3}},
      {"0001", {K::Truncated}},
      {"000102", {K::UnknownAddressType, 2}},
      {"0001010a0102", {K::Truncated}},
      {"0001010a01020301", {K::Truncated}},
      {"0001010a01020301bb", {K::Truncated}},
      {"0001010a01020301bb08", {K::ReservedFlags, 8}},
      {"0001010a01020301bb0000", {K::TrailingBytes}},
      {"00010300", {K::InvalidDomainLength}},
      {"0001030280", {K::Truncated}},
      {"000103018001bb00", {K::InvalidDomain}},
  };
  for (const auto& c : cases) {
    auto r = decode_request(unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.e) << c.hex << ": " << r.error().message();
  }
  // Initial data past the limit is refused by the serving side too.
  base::Bytes big = unhex("0001010a01020301bb01");
  // The ten header bytes end in flags 01, so the 61441 bytes added here are read as initial data,
  // one over the limit.
  big.resize(big.size() + VFLOW_MAX_INITIAL_DATA + 1, 7);
  EXPECT_EQ(decode_request(big).error(), (VflowError{K::InitialDataTooLarge, 61441}));
}

// The first byte is the op and the rest is its body, with numbers sent high byte first. In Caps,
// eight bytes hold version and flags, then come 0040 (64 streams), 00040000 (bytes in flight) and
// 01 (hop count), 16 bytes with the op. Stats has a free-length body, which may be empty.
TEST(VflowControl, EncodingsAndRoundTrip) {
  struct Case {
    ControlFrame frame;
    const char* hex;
  } cases[] = {
      {HeartbeatPing{{1, 2, 3, 4}}, "1001020304"},
      {HeartbeatPong{{0xff, 0, 0, 9}}, "11ff000009"},
      {AssocClose{0x01020304, 7}, "300102030407"},
      {Stats{{0xab}}, "40ab"},
      {Stats{}, "40"},
      {Caps{0, 0x2f, 64, 0x40000, 1}, "50000000000000002f00400004000001"},
      {UdpAssocReady{0xdeadbeef}, "51deadbeef"},
  };
  for (const auto& c : cases) {
    auto enc = encode_control(c.frame);
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex(*enc), c.hex);
    auto dec = decode_control(*enc);
    ASSERT_TRUE(dec) << c.hex;
    EXPECT_EQ(*dec, c.frame) << c.hex;
  }
}

TEST(VflowControl, LimitsAndErrors) {
  // The limit covers the op byte as well: 4095 body bytes plus the op make exactly 4096, and one
  // more byte gives the 4097 reported next.
  EXPECT_EQ(encode_control(Stats{base::Bytes(4095, 1)})->size(), 4096u);
  EXPECT_EQ(encode_control(Stats{base::Bytes(4096, 1)}).error(), (VflowError{K::ControlFrameTooLarge, 4097}));
  // The first 0x40 is the Stats op and the other 4095 bytes are its body.
  EXPECT_TRUE(decode_control(base::Bytes(4096, 0x40)));
  // Size is checked before the op is looked at. Without that order 0x99 would report an unknown
  // op, and 0x10, whose body is four bytes, would report trailing bytes.
  for (std::uint8_t op : {0x10, 0x40, 0x50, 0x99}) {
    base::Bytes big(4097, 0);
    big[0] = op;
    EXPECT_EQ(decode_control(big).error(), (VflowError{K::ControlFrameTooLarge, 4097}));
  }
  // Caps of 15 bytes predates hop_count, which then means 1.
  auto caps15 = decode_control(unhex("50000000000000002f0010000186a0"));
  ASSERT_TRUE(caps15);
  // 0010 is 16 streams and 000186a0 is 100000 bytes in flight.
  EXPECT_EQ(std::get<Caps>(*caps15), (Caps{0, 0x2f, 16, 100000, 1}));
  auto caps16 = decode_control(unhex("50000000000000002f0010000186a003"));
  EXPECT_EQ(std::get<Caps>(*caps16).hop_count, 3);

  struct Case {
    const char* hex;
    VflowError e;
  } cases[] = {
      {"", {K::Empty}},
      {"12", {K::UnknownControlOp, 0x12}},
      {"100102", {K::Truncated}},
      {"110102030405", {K::TrailingBytes}},
      {"3001020304", {K::Truncated}},
      {"30010203040506", {K::TrailingBytes}},
      {"50000000000000002f0010000186", {K::Truncated}},
      {"50000000000000002f0010000186a00300", {K::TrailingBytes}},
      {"51000001", {K::Truncated}},
      {"510000000100", {K::TrailingBytes}},
  };
  // Bodies of fixed size must match exactly: one byte short is truncated and one byte over is
  // trailing. Caps accepts two total lengths, 15 and 16, so it fails at 14 and at 17.
  for (const auto& c : cases) {
    auto r = decode_control(unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.e) << c.hex;
  }
}

TEST(VflowControl, DescribeNamesTheFrame) {
  // Token bytes are printed as a decimal list, not as hex.
  EXPECT_EQ(describe_control(HeartbeatPong{{0, 0, 0, 5}}), "HeartbeatPong { token: [0, 0, 0, 5] }");
  EXPECT_EQ(describe_control(Caps{1, 0, 2, 3, 1}),
            "Caps { version: 1, flags: 0, max_streams: 2, max_inflight_bytes: 3, hop_count: 1 }");
}

// A datagram carries a four-byte association number, the address, the port, a two-byte payload
// length and the payload. In the first frame 6987 is port 27015 and 0003 is the length. Unlike a
// request it has no version or flags.
TEST(VflowDatagram, LayoutLimitsAndRoundTrip) {
  DatagramFrame f{7, kV4, 27015, base::Bytes{1, 2, 3}};
  auto enc = encode_datagram(f);
  ASSERT_TRUE(enc);
  EXPECT_EQ(hex(*enc),
            "00000007010a010203698700"
            "03010203");
  EXPECT_EQ(*decode_datagram(*enc), f);

  DatagramFrame dom{1, base::Destination::domain("example.com"), 53, {}};
  enc = encode_datagram(dom);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*decode_datagram(*enc), dom);

  DatagramFrame max{1, base::Destination::ipv6(asio::ip::make_address_v6("2001:db8::1")), 9,
                    base::Bytes(VFLOW_MAX_DATAGRAM_PAYLOAD, 0x5a)};
  enc = encode_datagram(max);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*decode_datagram(*enc), max);
  // One byte past the limit, which is therefore 65507.
  max.payload.push_back(0);
  EXPECT_EQ(encode_datagram(max).error(), (VflowError{K::DatagramPayloadTooLarge, 65508}));

  base::Bytes out = {9, 9};
  // The number precedes the address on the wire, but the empty domain must be refused without
  // leaving those four bytes in the caller's buffer.
  EXPECT_FALSE(encode_datagram_into(out, 1, base::Destination::domain(""), 1, {}));
  EXPECT_EQ(out, (base::Bytes{9, 9}));  // untouched on failure
}

// The declared payload length is compared with the limit before the bytes present are counted.
// Length ffe4 (65508) with no payload is thus too large, not truncated. Within the limit the count
// must match: 0002 with one byte is truncated, 0001 with two has a trailing byte. A full IPv6
// address with nothing after it is truncated too, since the port is missing.
TEST(VflowDatagram, DecoderErrors) {
  struct Case {
    const char* hex;
    VflowError e;
  } cases[] = {
      {"", {K::Empty}},
      {"00000001", {K::Truncated}},
      {"0000000101", {K::Truncated}},
      {"00000001010a0102", {K::Truncated}},
      {"0000000104"
       "00000000000000000000000000000000",
       {K::Truncated}},
      {"0000000103", {K::Truncated}},
      {"000000010300", {K::InvalidDomainLength}},
      {"00000001030361", {K::Truncated}},
      {"0000000103028061", {K::InvalidDomain}},
      {"0000000105", {K::UnknownAddressType, 5}},
      {"00000001010a01020300", {K::Truncated}},
      {"00000001010a0102030035ff", {K::Truncated}},
      {"00000001010a0102030035ffe4", {K::DatagramPayloadTooLarge, 65508}},
      {"00000001010a0102030035ffff", {K::DatagramPayloadTooLarge, 65535}},
      {"00000001010a01020300350002aa", {K::Truncated}},
      {"00000001010a01020300350001aabb", {K::TrailingBytes}},
  };
  for (const auto& c : cases) {
    auto r = decode_datagram(unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), c.e) << c.hex << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace vorn::cloak
