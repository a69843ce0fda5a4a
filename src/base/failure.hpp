// Failure: an error's display text with its kind beside it. Code that decides
// what to do about an error (print it or stay quiet) reads the kind and never
// searches the text; wrapping an error behind a prefix keeps its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::base {

enum class FailureKind : std::uint8_t {
  Other,
  ConnectionAborted,  // the connection was aborted on this machine
  ConnectionReset,    // the peer reset the connection
  DispatcherClosed,   // the tunnel connection under a stream has ended
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;

  explicit Failure(std::string t) : text(std::move(t)) {}
  Failure(FailureKind k, std::string t) : kind(k), text(std::move(t)) {}

  // The same failure in a caller's words: prefix + text + suffix.
  Failure wrapped(std::string_view prefix, std::string_view suffix = {}) && {
    std::string out;
    out.reserve(prefix.size() + text.size() + suffix.size());
    out.append(prefix).append(text).append(suffix);
    return {kind, std::move(out)};
  }
};

// A text that joins two failures ("a failed: ...; b failed: ...") counts as
// whichever of them has a kind of its own.
inline FailureKind either_kind(FailureKind first, FailureKind second) {
  return first != FailureKind::Other ? first : second;
}

// An operating-system error: the text of os_error_text, the kind by its
// number. The Windows numbers for an aborted or reset connection (10053,
// 10054) count on every platform, beside the platform's own numbers.
FailureKind os_failure_kind(const std::error_code& ec);
Failure os_failure(const std::error_code& ec);

}  // namespace vorn::base
