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

Runtime::Runtime() : workers_(logical_processors()), blocking_(kBlockingThreads) {
  contexts_.reserve(workers_);
  work_.reserve(workers_);
  reactors_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    reactors_.emplace_back(*contexts_.back());
  }
}

Runtime::~Runtime() {
  reactors_.clear();
  work_.clear();
  for (auto& context : contexts_) context->stop();
  blocking_.stop();
  blocking_.join();
}

asio::io_context& Runtime::next_worker() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % workers_];
}

void Runtime::run() {
  std::vector<std::thread> threads;
  threads.reserve(workers_ - 1);
  for (unsigned i = 1; i < workers_; ++i) threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  contexts_.front()->run();
  for (auto& t : threads) t.join();
}

}  // namespace vorn::client
