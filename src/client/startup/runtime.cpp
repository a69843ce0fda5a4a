#include "client/startup/runtime.hpp"

#include <algorithm>
#include <vector>

namespace vorn::client {
namespace {

unsigned logical_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// Blocking calls are short but can pile up (a slow resolver); keep enough
// threads that one stuck call does not delay the rest.
constexpr std::size_t kBlockingThreads = 8;

}  // namespace

Runtime::Runtime()
    : workers_(logical_processors()),
      io_(static_cast<int>(workers_)),
      work_(asio::make_work_guard(io_)),
      blocking_(kBlockingThreads) {}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  blocking_.stop();
  blocking_.join();
}

void Runtime::run() {
  std::vector<std::thread> threads;
  threads.reserve(workers_ - 1);
  for (unsigned i = 1; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

}  // namespace vorn::client
