#include "client/inbound/http_message_end.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace vorn::client {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list `value` holds `token` (any letter case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (base::ascii_iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last element of a comma-separated list.
std::string_view last_token(std::string_view value) {
  auto comma = value.rfind(',');
  return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<HttpMessageEnd> HttpMessageEnd::of_request(std::string_view head) {
  std::optional<std::string_view> coding;  // the last Transfer-Encoding line's last coding
  std::optional<std::uint64_t> length;
  bool upgrade_asked = false, upgrade_named = false;
  auto line_end = head.find("\r\n");
  std::string_view headers = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!headers.empty()) {
    auto eol = headers.find('\n');
    std::string_view h = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
    if (base::ascii_iequals(name, "transfer-encoding")) {
      if (!value.empty()) coding = last_token(value);
    } else if (base::ascii_iequals(name, "content-length")) {
      // A list of equal values is one length; anything else is refused.
      for (std::string_view rest = value; !rest.empty();) {
        auto comma = rest.find(',');
        std::string_view digits = trim(rest.substr(0, comma));
        if (digits.empty() || digits.size() > 18) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return std::nullopt;
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length && *length != v) return std::nullopt;
        length = v;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (base::ascii_iequals(name, "connection")) {
      upgrade_asked = upgrade_asked || has_token(value, "upgrade");
    } else if (base::ascii_iequals(name, "upgrade")) {
      upgrade_named = upgrade_named || !value.empty();
    }
  }
  if (upgrade_asked && upgrade_named) return unbounded();
  if (coding) {
    if (!base::ascii_iequals(*coding, "chunked")) return std::nullopt;
    return HttpMessageEnd(Kind::Chunked, 0);
  }
  return HttpMessageEnd(Kind::Length, length.value_or(0));
}

std::size_t HttpMessageEnd::consume(std::span<const std::uint8_t> bytes) {
  switch (kind_) {
    case Kind::Unbounded: return bytes.size();
    case Kind::Done: return 0;
    case Kind::Length: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
      left_ -= n;
      if (left_ == 0) kind_ = Kind::Done;
      return n;
    }
    case Kind::Chunked: return consume_chunked(bytes);
  }
  return 0;
}

std::size_t HttpMessageEnd::consume_chunked(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && kind_ != Kind::Done) {
    const std::uint8_t c = bytes[i];
    switch (chunk_) {
      case Chunk::Size:
        if (int v = hex_value(c); v >= 0) {
          // More than 15 digits cannot be a size any origin takes.
          if (++size_digits_ > 15) kind_ = Kind::Done;
          left_ = left_ * 16 + static_cast<std::uint64_t>(v);
        } else if (size_digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          chunk_ = Chunk::Extension;
        } else if (size_digits_ > 0 && c == '\r') {
          chunk_ = Chunk::SizeLf;
        } else {
          kind_ = Kind::Done;  // no size line: the body is broken, nothing more goes
          return i;
        }
        break;
      case Chunk::Extension:
        if (c == '\r') chunk_ = Chunk::SizeLf;
        break;
      case Chunk::SizeLf:
        if (c != '\n') {
          kind_ = Kind::Done;
          return i;
        }
        size_digits_ = 0;
        chunk_ = left_ == 0 ? Chunk::TrailerStart : Chunk::Data;
        break;
      case Chunk::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
        left_ -= n;
        i += n;
        if (left_ == 0) chunk_ = Chunk::DataCr;
        continue;
      }
      case Chunk::DataCr:
        if (c != '\r') {
          kind_ = Kind::Done;
          return i;
        }
        chunk_ = Chunk::DataLf;
        break;
      case Chunk::DataLf:
        if (c != '\n') {
          kind_ = Kind::Done;
          return i;
        }
        chunk_ = Chunk::Size;
        break;
      case Chunk::TrailerStart: chunk_ = c == '\r' ? Chunk::TrailerLf : Chunk::TrailerLine; break;
      case Chunk::TrailerLine:
        if (c == '\n') chunk_ = Chunk::TrailerStart;
        break;
      case Chunk::TrailerLf:
        if (c != '\n') {
          kind_ = Kind::Done;
          return i;
        }
        kind_ = Kind::Done;
        break;
    }
    ++i;
  }
  return i;
}

}  // namespace vorn::client
