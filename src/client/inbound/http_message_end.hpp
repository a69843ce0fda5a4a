// Where a plain proxy request ends in the bytes a program sends: its body's
// framing read from the head (Content-Length, chunked), then followed byte
// by byte. What comes after the end is another request, which must not
// reach this request's origin. Pure, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::client {

class HttpMessageEnd {
 public:
  // From a request head (CR LF CR LF included): chunked when the last
  // transfer coding is chunked, else the Content-Length, else no body;
  // unbounded for an Upgrade request, whose later bytes are the upgraded
  // protocol's. nullopt: framing the origin could read differently
  // (another last coding, disagreeing lengths), answered with 400.
  static std::optional<HttpMessageEnd> of_request(std::string_view head);
  static HttpMessageEnd unbounded() { return HttpMessageEnd(Kind::Unbounded, 0); }

  // Takes the next bytes; returns how many of them belong to the request.
  std::size_t consume(std::span<const std::uint8_t> bytes);
  bool done() const { return kind_ == Kind::Done; }
  bool unbounded_body() const { return kind_ == Kind::Unbounded; }

 private:
  enum class Kind { Length, Chunked, Unbounded, Done };
  // Where a chunked body is: the size line, its extension, the data, the
  // CR LF after the data, the trailer lines.
  enum class Chunk { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf };
  HttpMessageEnd(Kind kind, std::uint64_t left) : kind_(kind), left_(left) {
    if (kind_ == Kind::Length && left_ == 0) kind_ = Kind::Done;
  }
  std::size_t consume_chunked(std::span<const std::uint8_t> bytes);

  Kind kind_;
  std::uint64_t left_;  // body bytes (Length) or chunk data bytes still to come
  Chunk chunk_ = Chunk::Size;
  unsigned size_digits_ = 0;
};

}  // namespace vorn::client
