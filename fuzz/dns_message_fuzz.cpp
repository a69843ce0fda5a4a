// Fuzz target: any datagram given to the DNS codec is parsed as a question
// and as an upstream reply without reading past it, and responses built
// for a parsed question copy exactly its question bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dns/dns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::dns;
  vorn::base::ByteSpan message(data, size);

  for (std::uint16_t qtype : {kTypeA, kTypeAaaa}) {
    auto answers = parse_answers(message, qtype);
    if (answers) {
      for (const auto& a : *answers) {
        if (a.is_v4() != (qtype == kTypeA)) __builtin_trap();
      }
    }
  }

  if (size < kHeaderSize) return 0;
  auto q = parse_question(message);
  if (!q) return 0;
  if (q->question_end() > size || q->name_end <= kHeaderSize) __builtin_trap();
  std::size_t question_len = q->question_end() - kHeaderSize;

  auto error = build_error_response(message, *q, kRcodeNameError);
  if (error.size() != kHeaderSize + question_len ||
      std::memcmp(error.data() + kHeaderSize, data + kHeaderSize, question_len) != 0) {
    __builtin_trap();
  }
  auto answer = build_answer_response(message, *q, {asio::ip::make_address_v4("198.18.0.2")}, 30);
  auto reparsed = parse_answers(answer, kTypeA);
  if (q->qtype == kTypeA && (!reparsed || reparsed->size() != 1)) __builtin_trap();
  return 0;
}
