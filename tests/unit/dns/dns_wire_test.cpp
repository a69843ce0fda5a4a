/*
 * Checks the DNS message reader and writer on plain byte vectors, without sockets. Small helpers
 * assemble headers, names and queries by hand, so most expected bytes do not depend on the code
 * under test. The tests move from reading a question, to building responses from the parsed
 * question, to encoding queries, to extracting addresses from replies. Some feed one function's
 * output to another, which ties the encoder's rules to the parser's.
 */
#include "dns/dns_wire.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vorn::dns {
namespace {

using base::Bytes;

// Only the low byte of each count is written, so qd and an must stay below 256. The authority and
// additional counts are zero.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an = 0) {
  return {static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          0,
          static_cast<std::uint8_t>(qd),
          0,
          static_cast<std::uint8_t>(an),
          0,
          0,
          0,
          0};
}

// Writes the label size without checking it against 63, which is what lets tests build names that
// the parser has to refuse.
void put_name(Bytes& m, std::initializer_list<std::string> labels) {
  for (const auto& l : labels) {
    m.push_back(static_cast<std::uint8_t>(l.size()));
    m.insert(m.end(), l.begin(), l.end());
  }
  m.push_back(0);
}

// The default flags set only the recursion-desired bit. The fixed ID 0xBEEF is the one that the
// expected responses below must repeat, and the last two bytes are class IN.
Bytes query(std::initializer_list<std::string> labels, std::uint16_t qtype, std::uint16_t flags = 0x0100) {
  Bytes m = header(0xBEEF, flags, 1);
  put_name(m, labels);
  m.insert(m.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
  return m;
}

TEST(DnsQuestion, ParsesLowercasedTextAndOffsets) {
  Bytes m = query({"WwW", "Example", "COM"}, kTypeAaaa);
  auto q = parse_question(m);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->question_offset, 12u);
  // The name takes 4 + 8 + 4 bytes for its labels with their length bytes and 1 for the final
  // zero, 17 in all. name_end therefore points at the type field.
  EXPECT_EQ(q->name_end, 12u + 17u);
  EXPECT_EQ(q->qtype, kTypeAaaa);
  EXPECT_EQ(q->qclass, kClassIn);
}

TEST(DnsQuestion, LabelBytesBecomeCharacters) {
  // High bytes map to U+0080..U+00FF, dots and control bytes stay as they are.
  Bytes m = query({std::string("a.b\x01", 4), std::string("\x80\xFF")}, kTypeA);
  auto q = parse_question(m);
  ASSERT_TRUE(q);
  // The text is UTF-8: byte 0x80 becomes U+0080, written C2 80, and 0xFF becomes U+00FF, written
  // C3 BF.
  EXPECT_EQ(q->name, "a.b\x01.\xC2\x80\xC3\xBF");
  EXPECT_TRUE(q->dotted_label);
  auto plain = parse_question(query({"a", "b"}, kTypeA));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->dotted_label);
}

TEST(DnsQuestion, RejectsMalformedQuestions) {
  struct Case {
    const char* what;
    Bytes message;
    QuestionError error;
  };
  // C0 0C points to offset 12, which is the pointer itself. A question name is refused as soon as
  // it uses compression, so the loop is never followed.
  Bytes pointer = header(1, 0x0100, 1);
  pointer.insert(pointer.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  Bytes label64 = header(1, 0x0100, 1);
  put_name(label64, {std::string(64, 'a')});
  label64.insert(label64.end(), {0, 1, 0, 1});
  // 191 is 0xBF, just below the 0xC0 where pointers start. Values from 64 to 191 are neither a
  // length nor a pointer, and the two label cases test both ends of that range.
  Bytes label191 = header(1, 0x0100, 1);
  label191.insert(label191.end(), {191, 'a', 0, 0, 1, 0, 1});
  Bytes no_name = header(1, 0x0100, 1);
  // The length byte promises five characters and only two follow.
  Bytes short_label = header(1, 0x0100, 1);
  short_label.insert(short_label.end(), {5, 'a', 'b'});
  Bytes no_type = query({"a"}, kTypeA);
  no_type.resize(no_type.size() - 1);

  for (const Case& c :
       {Case{"pointer", pointer, QuestionError::CompressedName}, Case{"label 64", label64, QuestionError::BadLabel},
        Case{"label 191", label191, QuestionError::BadLabel}, Case{"header only", no_name, QuestionError::Truncated},
        Case{"label past end", short_label, QuestionError::Truncated},
        Case{"qclass cut", no_type, QuestionError::Truncated}}) {
    auto q = parse_question(c.message);
    ASSERT_FALSE(q) << c.what;
    EXPECT_EQ(q.error(), c.error) << c.what;
  }
}

TEST(DnsQuestion, NameOf255WireBytesIsTheLimit) {
  // Three labels of 63 and one of 62: 3 * 64 + 63 = 255 bytes before the zero byte.
  std::string l63(63, 'x');
  Bytes at_limit = query({l63, l63, l63, std::string(62, 'y')}, kTypeA);
  EXPECT_TRUE(parse_question(at_limit));
  // Four labels of 63 make 4 * 64 = 256 bytes, one more than allowed.
  Bytes over = query({l63, l63, l63, std::string(63, 'y')}, kTypeA);
  auto q = parse_question(over);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), QuestionError::NameTooLong);
}

TEST(DnsResponse, ErrorResponseFlagsAndCopiedQuestion) {
  struct Case {
    std::uint16_t request_flags;
    std::uint8_t rcode;
    std::uint16_t flags;
  };
  // The flags are the response bit 0x8000, the recursion-desired bit copied from the request,
  // recursion-available 0x0080 and the code. A refusal of a request with 0x0100 gives 0x8000 +
  // 0x0100 + 0x0080 + 5 = 0x8185.
  for (const Case& c : {Case{0x0000, kRcodeNameError, 0x8083}, Case{0x0100, kRcodeNameError, 0x8183},
                        Case{0x0100, kRcodeRefused, 0x8185}, Case{0x0100, kRcodeNoError, 0x8180},
                        Case{0x0000, kRcodeServerFailure, 0x8082}}) {
    Bytes req = query({"MiXeD", "test"}, kTypeA, c.request_flags);
    req.insert(req.end(), {0xAA, 0xBB});  // trailing bytes are not echoed
    auto q = parse_question(req);
    ASSERT_TRUE(q);
    Bytes resp = build_error_response(req, *q, c.rcode);
    Bytes want = header(0xBEEF, c.flags, 1);
    // The question is expected as raw request bytes, so "MiXeD" must come back in its own letter
    // case although the parsed name is lowercase.
    want.insert(want.end(), req.begin() + 12, req.end() - 2);
    EXPECT_EQ(resp, want) << std::hex << c.flags;
  }
}

TEST(DnsResponse, AnswerRecordsPointAtTheQuestion) {
  Bytes req = query({"Game", "example"}, kTypeA, 0x0100);
  auto q = parse_question(req);
  ASSERT_TRUE(q);
  // The four bytes of this TTL all differ, so a wrong byte order would show in the records.
  Bytes resp = build_answer_response(
      req, *q, {asio::ip::make_address("198.18.0.2"), asio::ip::make_address("10.1.2.3")}, 0x01020304);
  Bytes want = header(0xBEEF, 0x8180, 1, 2);
  want.insert(want.end(), req.begin() + 12, req.end());  // letter case echoed
  for (std::initializer_list<std::uint8_t> ip : {std::initializer_list<std::uint8_t>{198, 18, 0, 2}, {10, 1, 2, 3}}) {
    // Each record is a pointer to the name at offset 12, type 1, class 1, the TTL and a data
    // length of 4. The address follows.
    want.insert(want.end(), {0xC0, 0x0C, 0, 1, 0, 1, 1, 2, 3, 4, 0, 4});
    want.insert(want.end(), ip);
  }
  EXPECT_EQ(resp, want);

  // The question asks for type A, but the record's type comes from the address itself: an IPv6
  // address yields type 28 with 16 bytes of data.
  Bytes v6 = build_answer_response(req, *q, {asio::ip::make_address("2001:db8::1")}, 30);
  ASSERT_EQ(v6.size(), req.size() + 12 + 16);
  EXPECT_EQ(Bytes(v6.begin() + static_cast<long>(req.size()), v6.begin() + static_cast<long>(req.size()) + 12),
            (Bytes{0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 30, 0, 16}));

  Bytes empty = build_answer_response(req, *q, {}, 30);
  EXPECT_EQ(empty, build_error_response(req, *q, kRcodeNoError));
}

TEST(DnsQuery, EncodesLabelsSkippingEmptyOnes) {
  // The leading, doubled and trailing dots each produce an empty label. Written out, an empty
  // label would be a zero byte and would end the name early.
  auto m = encode_query(".game..example.com.", kTypeA, 0x1234);
  ASSERT_TRUE(m);
  Bytes want = header(0x1234, 0x0100, 1);
  put_name(want, {"game", "example", "com"});
  want.insert(want.end(), {0, 1, 0, 1});
  EXPECT_EQ(*m, want);
  auto q = parse_question(*m);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "game.example.com");
}

TEST(DnsQuery, RefusesNamesThatCannotBeWritten) {
  EXPECT_FALSE(encode_query(std::string(64, 'a') + ".com", kTypeA, 1));
  // The same limit as in parse_question: 3 * 64 + 63 = 255 bytes is accepted, 4 * 64 = 256 is
  // refused.
  std::string l63(63, 'x');
  EXPECT_TRUE(encode_query(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y'), kTypeA, 1));
  EXPECT_FALSE(encode_query(l63 + "." + l63 + "." + l63 + "." + l63, kTypeA, 1));
}

// A reply to `asked`: its question copied, then the given raw records.
Bytes reply(const Bytes& asked, std::uint16_t ancount, const Bytes& records) {
  // The caller's query must end right after its question, because the records are appended
  // directly. ancount is not derived from them, so a test can announce more records than it
  // supplies.
  Bytes m = asked;
  // Turns the query into a response with both recursion bits set and code 0, leaving the ID and
  // the question as they were.
  m[2] = 0x81;
  m[3] = 0x80;
  m[6] = static_cast<std::uint8_t>(ancount >> 8);
  m[7] = static_cast<std::uint8_t>(ancount);
  m.insert(m.end(), records.begin(), records.end());
  return m;
}

TEST(DnsAnswers, KeepsOnlyRecordsOfTheAskedTypeAndSize) {
  Bytes asked = query({"www", "example"}, kTypeAaaa);
  // The wanted records stand among others that are skipped, so the parser must step over each one
  // by its stated data length. A wrong step over the CNAME's two bytes would misread everything
  // after it.
  Bytes records = {
      // CNAME with a full owner name and a compressed target.
      3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C,
      // AAAA 2001:db8::1
      0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
      // A record: not the asked type
      0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4,
      // AAAA with a bad length: skipped
      0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4,
      // AAAA 2001:db8::2
      0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  auto got = parse_answers(reply(asked, 5, records), kTypeAaaa);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<asio::ip::address>{asio::ip::make_address("2001:db8::1"),
                                                  asio::ip::make_address("2001:db8::2")}));

  // The five-byte record comes first: it must be dropped without failing the reply, and all five
  // bytes skipped to reach 9.8.7.6.
  Bytes a_records = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4, 5,  // A with RDLENGTH 5
                     0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 9, 8, 7, 6};
  Bytes asked_a = query({"www", "example"}, kTypeA);
  auto got_a = parse_answers(reply(asked_a, 2, a_records), kTypeA);
  ASSERT_TRUE(got_a);
  EXPECT_EQ(*got_a, (std::vector<asio::ip::address>{asio::ip::make_address("9.8.7.6")}));
}

TEST(DnsAnswers, RejectsMalformedReplies) {
  Bytes asked = query({"a"}, kTypeA);
  // Sixteen bytes: pointer 2, type 2, class 2, TTL 4, data length 2, address 4. The broken cases
  // below are cut from this record.
  const Bytes good = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
  struct Case {
    const char* what;
    Bytes message;
  };
  Bytes bad_question = header(1, 0x8180, 1, 1);
  bad_question.insert(bad_question.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  Bytes rdata_past_end = reply(asked, 1, Bytes(good.begin(), good.end() - 1));
  // Eight bytes end in the middle of the TTL, before the data length can be read.
  Bytes fixed_cut = reply(asked, 1, Bytes(good.begin(), good.begin() + 8));
  Bytes bad_owner = reply(asked, 1, {64, 'a'});
  Bytes pointer_cut = reply(asked, 1, {0xC0});
  // The first record is valid, yet the reply is refused as a whole; the addresses read so far are
  // not returned.
  Bytes too_many = reply(asked, 2, good);
  for (const Case& c :
       {Case{"11 bytes", Bytes(11, 0)}, Case{"compressed question", bad_question},
        Case{"rdata past end", rdata_past_end}, Case{"fixed fields cut", fixed_cut}, Case{"owner label 64", bad_owner},
        Case{"pointer cut", pointer_cut}, Case{"ancount beyond records", too_many}}) {
    EXPECT_FALSE(parse_answers(c.message, kTypeA)) << c.what;
  }
  // No answers at all is an empty list, whatever follows the header.
  auto none = parse_answers(header(1, 0x8183, 1, 0), kTypeA);
  // The header announces a question that is not there and carries code 3 for an unknown name.
  // Neither matters with an answer count of zero, so the caller gets success with an empty list.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vorn::dns
