#include "base/output.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/console_write.hpp"

namespace vorn::base {
namespace {

void write_line(std::FILE* stream, std::mutex& mu, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(mu);
  if (platform::write_to_console(stream, buf)) return;
  // A closed or broken stream must not end the process: errors are dropped.
  if (std::fwrite(buf.data(), 1, buf.size(), stream) != buf.size()) std::clearerr(stream);
  if (std::fflush(stream) != 0) std::clearerr(stream);
}

std::mutex g_out_mu;
std::mutex g_err_mu;

}  // namespace

void out_line(std::string_view line) { write_line(stdout, g_out_mu, line); }
void err_line(std::string_view line) { write_line(stderr, g_err_mu, line); }

}  // namespace vorn::base
