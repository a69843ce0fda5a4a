// A log that prints each kind of line at most once per quiet period: lines
// that a flood, a broken peer or a full table repeats per event are keyed,
// and a key that printed recently stays quiet.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace vorn::base {

using LineSink = std::function<void(std::string_view)>;

// A line is printed only if its key has not printed in the last 10 seconds.
// Keys are fixed names, so the map stays a handful of entries. Safe from any
// thread.
class ThrottledLog {
 public:
  static constexpr std::chrono::seconds kQuietPeriod{10};

  // `clock` must outlive the log.
  ThrottledLog(const Clock& clock, LineSink sink);

  // True (and the key's time restarts) when the key may print now. Callers
  // that build costly lines ask first and print through their own sink.
  bool admit(std::string_view key);
  // Prints `text` through the log's sink when admitted.
  void line(std::string_view key, std::string_view text);
  // Prints what `make` returns when admitted: a flood pays for the key
  // check, never for building a text nobody sees.
  template <typename Make>
  void line_built(std::string_view key, Make&& make) {
    if (admit(key) && sink_) sink_(make());
  }

 private:
  const Clock* clock_;
  LineSink sink_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> last_printed_;
};

}  // namespace vorn::base
