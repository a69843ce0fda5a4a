#include "dns/dns_reply.hpp"

#include <algorithm>

#include "dns/dns_wire.hpp"

namespace vorn::dns {
namespace {

using base::ByteReader;
using base::ByteSpan;

constexpr std::uint8_t kMaxLabel = 63;
constexpr std::uint8_t kPointerMin = 192;
constexpr std::uint8_t kTcBit = 0x02;

std::uint8_t ascii_lower(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }

// A name ends at a zero byte or after a compression pointer, which is not
// followed: only its two bytes are skipped.
base::Status<ReplyErrorKind> skip_name(ByteReader& r) {
  for (;;) {
    std::uint8_t len = 0;
    if (!r.get_u8(len)) return base::fail(ReplyErrorKind::TruncatedName);
    if (len == 0) return base::Unit{};
    if (len >= kPointerMin) {
      if (!r.skip(1)) return base::fail(ReplyErrorKind::TruncatedPointer);
      return base::Unit{};
    }
    if (len > kMaxLabel) return base::fail(ReplyErrorKind::BadLabel);
    if (!r.skip(len)) return base::fail(ReplyErrorKind::TruncatedName);
  }
}

// The echoed question section equals ours: the name case-insensitively (a
// server may echo it with other capitals), type and class exactly.
bool repeats_question(ByteSpan asked, ByteSpan echoed) {
  if (asked.size() != echoed.size() || asked.size() < 5) return false;
  const std::size_t name_size = asked.size() - 4;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const bool same = i < name_size ? ascii_lower(asked[i]) == ascii_lower(echoed[i]) : asked[i] == echoed[i];
    if (!same) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<asio::ip::address>, ReplyErrorKind> read_answer_records(ByteReader& r, std::uint16_t count,
                                                                                 std::uint16_t qtype, bool any_class) {
  std::vector<asio::ip::address> found;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (auto skipped = skip_name(r); !skipped) return base::fail(skipped.error());
    std::uint16_t type = 0, klass = 0, length = 0;
    std::uint32_t ttl = 0;
    if (!r.get_u16be(type) || !r.get_u16be(klass) || !r.get_u32be(ttl) || !r.get_u16be(length))
      return base::fail(ReplyErrorKind::TruncatedAnswer);
    ByteSpan data;
    if (!r.get_bytes(length, data)) return base::fail(ReplyErrorKind::TruncatedRdata);
    if (type != qtype || (!any_class && klass != kClassIn)) continue;
    if (qtype == kTypeA && data.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(data.begin(), data.end(), b.begin());
      found.emplace_back(asio::ip::address_v4(b));
    } else if (qtype == kTypeAaaa && data.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(data.begin(), data.end(), b.begin());
      found.emplace_back(asio::ip::address_v6(b));
    }
  }
  return found;
}

base::Result<DnsReply, ReplyError> parse_reply(ByteSpan reply, ByteSpan query, std::uint16_t qtype) {
  if (reply.size() < kHeaderSize || query.size() < kHeaderSize) return base::fail(ReplyError{ReplyErrorKind::Short});
  if (message_id(reply) != message_id(query) || (reply[2] & kQrBit) == 0)
    return base::fail(ReplyError{ReplyErrorKind::Mismatched});

  ByteReader r(reply);
  r.skip(kHeaderSize);
  const std::uint16_t questions = question_count(reply);
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (auto skipped = skip_name(r); !skipped) return base::fail(ReplyError{skipped.error()});
    if (!r.skip(4)) return base::fail(ReplyError{ReplyErrorKind::TruncatedQuestion});
  }
  const ByteSpan echoed = reply.subspan(kHeaderSize, r.position() - kHeaderSize);
  if (questions != 1 || !repeats_question(query.subspan(kHeaderSize), echoed))
    return base::fail(ReplyError{ReplyErrorKind::Mismatched});

  const std::uint16_t answers = static_cast<std::uint16_t>((reply[6] << 8) | reply[7]);
  auto found = read_answer_records(r, answers, qtype, false);
  if (!found) return base::fail(ReplyError{found.error(), true});
  return DnsReply{std::move(found).value(), (reply[2] & kTcBit) != 0, static_cast<std::uint8_t>(reply[3] & 0x0F)};
}

}  // namespace vorn::dns
