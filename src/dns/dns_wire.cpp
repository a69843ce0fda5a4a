#include "dns/dns_wire.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "dns/dns_reply.hpp"

namespace vorn::dns {
namespace {

using base::ByteReader;
using base::Bytes;
using base::ByteSpan;
using base::ByteWriter;

constexpr std::size_t kMaxNameWireBytes = 255;
constexpr std::uint8_t kMaxLabel = 63;
// From 192 up, the top two bits of a length byte are set, which marks a compression pointer.
// Values 64 to 191 are neither label nor pointer and are refused.
constexpr std::uint8_t kPointerMin = 192;

// Does no bounds check: at + 1 must lie inside the message.
std::uint16_t u16_at(ByteSpan m, std::size_t at) { return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]); }

// Label bytes become text one byte per character: ASCII capitals lowered,
// 0x80..0xFF as U+0080..U+00FF (two UTF-8 bytes), everything else as is.
void append_label_text(std::string& out, ByteSpan label) {
  for (std::uint8_t b : label) {
    if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b - 'A' + 'a'));
    } else if (b >= 0x80) {
      // The two bytes are the UTF-8 form of the code point: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

// Header shared by every response: QR and RA always, RD echoed from the request.
void put_response_header(ByteWriter& w, ByteSpan request, std::uint8_t rcode, std::uint16_t ancount) {
  assert(request.size() >= kHeaderSize && "request was already validated");
  // 0x8080 is the response bit plus the recursion-available bit. With rcode 3 and recursion
  // desired in the request, the flags come to 0x8183.
  std::uint16_t flags = 0x8080 | (rcode & 0x0F);
  if (request[2] & 0x01) flags |= 0x0100;
  w.put_u16be(message_id(request));
  w.put_u16be(flags);
  w.put_u16be(1);
  w.put_u16be(ancount);
  w.put_u16be(0);
  w.put_u16be(0);
}

void put_question_copy(ByteWriter& w, ByteSpan request, const DnsQuestion& q) {
  // Copied from the request and not rebuilt from q.name, because that text is lowercased and the
  // client should get its own spelling back.
  w.put_bytes(request.subspan(q.question_offset, q.question_end() - q.question_offset));
}

}  // namespace

// The message must hold at least 2 bytes here and 6 for question_count, so callers check the
// header size first.
std::uint16_t message_id(ByteSpan message) { return u16_at(message, 0); }
std::uint16_t question_count(ByteSpan message) { return u16_at(message, 4); }

base::Result<DnsQuestion, QuestionError> parse_question(ByteSpan message) {
  ByteReader r(message);
  if (!r.skip(kHeaderSize)) return base::fail(QuestionError::Truncated);
  DnsQuestion q;
  std::size_t consumed = 0;
  for (;;) {
    std::uint8_t len = 0;
    if (!r.get_u8(len)) return base::fail(QuestionError::Truncated);
    if (len == 0) break;
    if (len >= kPointerMin) return base::fail(QuestionError::CompressedName);
    if (len > kMaxLabel) return base::fail(QuestionError::BadLabel);
    ByteSpan label;
    if (!r.get_bytes(len, label)) return base::fail(QuestionError::Truncated);
    if (!q.name.empty()) q.name.push_back('.');
    if (std::find(label.begin(), label.end(), std::uint8_t{'.'}) != label.end()) q.dotted_label = true;
    append_label_text(q.name, label);
    consumed += 1 + std::size_t{len};
    if (consumed > kMaxNameWireBytes) return base::fail(QuestionError::NameTooLong);
  }
  q.name_end = r.position();
  if (!r.get_u16be(q.qtype) || !r.get_u16be(q.qclass)) return base::fail(QuestionError::Truncated);
  return q;
}

Bytes build_error_response(ByteSpan request, const DnsQuestion& question, std::uint8_t rcode) {
  Bytes out;
  out.reserve(44);
  ByteWriter w(out);
  put_response_header(w, request, rcode, 0);
  put_question_copy(w, request, question);
  return out;
}

Bytes build_answer_response(ByteSpan request, const DnsQuestion& question,
                            const std::vector<asio::ip::address>& addresses, std::uint32_t ttl) {
  Bytes out;
  out.reserve(512);
  ByteWriter w(out);
  // A UDP answer never nears 65535 records; the count field is what it is.
  put_response_header(w, request, kRcodeNoError, static_cast<std::uint16_t>(addresses.size()));
  put_question_copy(w, request, question);
  for (const auto& a : addresses) {
    // C0 0C is a compression pointer to offset 12, where the question's name starts right after
    // the header. Each record thus spends two bytes on its owner name.
    w.put_u8(0xC0);
    w.put_u8(0x0C);
    // The record type follows the address family and not the question, so the caller must pass
    // addresses of the type that was asked for.
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      w.put_u16be(kTypeA);
      w.put_u16be(kClassIn);
      w.put_u32be(ttl);
      w.put_u16be(static_cast<std::uint16_t>(b.size()));
      w.put_bytes(ByteSpan(b.data(), b.size()));
    } else {
      auto b = a.to_v6().to_bytes();
      w.put_u16be(kTypeAaaa);
      w.put_u16be(kClassIn);
      w.put_u32be(ttl);
      w.put_u16be(static_cast<std::uint16_t>(b.size()));
      w.put_bytes(ByteSpan(b.data(), b.size()));
    }
  }
  return out;
}

// "example.com" is written as 7, "example", 3, "com", 0. An overlong label or name gives nullopt,
// and an empty name encodes the root.
std::optional<Bytes> encode_query(std::string_view name, std::uint16_t qtype, std::uint16_t id) {
  Bytes out;
  // Each dot turns into a length byte; the first length, the final zero, the type and the class
  // add six more. "a.bc" has 4 characters and needs 10 bytes.
  out.reserve(kHeaderSize + name.size() + 6);
  ByteWriter w(out);
  w.put_u16be(id);
  w.put_u16be(0x0100);  // RD
  w.put_u16be(1);
  w.put_u16be(0);
  w.put_u16be(0);
  w.put_u16be(0);
  std::size_t wire_name = 0;
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    // Skipping empty labels makes a trailing dot harmless, and it keeps a zero length from ending
    // the name early.
    if (label.empty()) continue;
    if (label.size() > kMaxLabel) return std::nullopt;
    wire_name += 1 + label.size();
    if (wire_name > kMaxNameWireBytes) return std::nullopt;
    w.put_u8(static_cast<std::uint8_t>(label.size()));
    w.put_bytes(label);
  }
  w.put_u8(0);
  w.put_u16be(qtype);
  w.put_u16be(kClassIn);
  return out;
}

base::Result<std::vector<asio::ip::address>, AnswerParseError> parse_answers(ByteSpan reply, std::uint16_t qtype) {
  if (reply.size() < kHeaderSize) return base::fail(AnswerParseError{});
  std::uint16_t ancount = u16_at(reply, 6);
  if (ancount == 0) return std::vector<asio::ip::address>{};
  auto q = parse_question(reply);
  if (!q) return base::fail(AnswerParseError{});
  ByteReader r(reply);
  if (!r.skip(q->question_end())) return base::fail(AnswerParseError{});
  auto found = read_answer_records(r, ancount, qtype, true);
  if (!found) return base::fail(AnswerParseError{});
  return std::move(found).value();
}

}  // namespace vorn::dns
