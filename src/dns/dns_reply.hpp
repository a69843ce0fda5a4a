// The one parser for replies to our own queries, from any server: the split
// resolver's upstream lookups and TUN mode's direct DNS client both take
// their answers from here. A reply counts only when it carries the query's
// ID, is a response and repeats its one question (RFC 5452 section 9.1);
// nothing is read past the reply's end.
#pragma once

#include <cstdint>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vorn::dns {

enum class ReplyErrorKind {
  Short,              // under 12 bytes
  Mismatched,         // other ID, not a response, or not our question
  TruncatedName,      // a name runs past the end
  TruncatedPointer,   // a compression pointer's second byte is missing
  BadLabel,           // a label length of 64..191
  TruncatedQuestion,  // a question's type and class are missing
  TruncatedAnswer,    // a record's fixed ten bytes are missing
  TruncatedRdata,     // a record's data runs past the end
};

struct ReplyError {
  ReplyErrorKind kind;
  // The reply was shown to answer our query before the fault was found
  // (it lies in the records): a server's fault, not a stray datagram.
  bool answers_query = false;
};

struct DnsReply {
  // The records of the asked type and class IN, in answer order (A: IPv4,
  // AAAA: IPv6; other data lengths skipped).
  std::vector<asio::ip::address> addresses;
  bool truncated = false;  // TC: the full answer needs TCP
  std::uint8_t rcode = 0;
};

// `query` is the whole query as sent (header and its one question).
base::Result<DnsReply, ReplyError> parse_reply(base::ByteSpan reply, base::ByteSpan query, std::uint16_t qtype);

// The record walk under parse_reply, for callers that have already placed
// `r` at the first answer: `count` records, keeping those of `qtype` (of any
// class when `any_class`).
base::Result<std::vector<asio::ip::address>, ReplyErrorKind> read_answer_records(base::ByteReader& r,
                                                                                 std::uint16_t count,
                                                                                 std::uint16_t qtype, bool any_class);

}  // namespace vorn::dns
