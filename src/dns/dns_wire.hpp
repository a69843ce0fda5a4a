// The DNS message codec (RFC 1035 layout): one-question queries in, A/AAAA
// answers and error responses out, our own queries out and their A/AAAA
// records back in. It does no I/O and never reads past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vorn::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

inline constexpr std::size_t kHeaderSize = 12;

// QR, the high bit of the header's third byte: set in responses.
inline constexpr std::uint8_t kQrBit = 0x80;
inline bool is_response(const base::Bytes& message) { return message.size() > 2 && (message[2] & kQrBit) != 0; }

// Why a question did not parse. Never shown to users: the message is dropped
// or refused by the caller.
enum class QuestionError { Truncated, BadLabel, NameTooLong, CompressedName };

struct DnsQuestion {
  std::string name;  // lowercased, labels joined by "."
  std::size_t question_offset = kHeaderSize;
  std::size_t name_end = kHeaderSize;  // just past the name's zero byte
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  // A label holds a "." byte: its text would read as the name with a real
  // dot there, so the resolver refuses it instead of answering for both.
  bool dotted_label = false;

  // The question bytes as the client sent them (name, QTYPE, QCLASS).
  std::size_t question_end() const { return name_end + 4; }
};

// Header fields read without further checks; the message must hold 12 bytes.
std::uint16_t message_id(base::ByteSpan message);
std::uint16_t question_count(base::ByteSpan message);

// Parses the first question, starting at offset 12. QDCOUNT is not examined.
base::Result<DnsQuestion, QuestionError> parse_question(base::ByteSpan message);

// Error response (or, with RCODE 0, the empty answer) for a parsed request.
base::Bytes build_error_response(base::ByteSpan request, const DnsQuestion& question, std::uint8_t rcode);

// Answer with one record per address (all of one family), names as C0 0C.
base::Bytes build_answer_response(base::ByteSpan request, const DnsQuestion& question,
                                  const std::vector<asio::ip::address>& addresses, std::uint32_t ttl);

// A recursive query for `name` with the given ID. Empty labels are skipped;
// nullopt when a label is longer than 63 bytes or the name longer than 255
// bytes on the wire, which would otherwise produce a malformed message.
std::optional<base::Bytes> encode_query(std::string_view name, std::uint16_t qtype, std::uint16_t id);

// The addresses of the records of type `qtype` in a reply (A: IPv4, AAAA:
// IPv6, wrong-length RDATA skipped). Fails on a malformed reply. ID, flags
// and RCODE are not examined here.
struct AnswerParseError {};
base::Result<std::vector<asio::ip::address>, AnswerParseError> parse_answers(base::ByteSpan reply, std::uint16_t qtype);

}  // namespace vorn::dns
