#include "base/worker_contexts.hpp"

#include <algorithm>
#include <thread>

namespace vorn::base {

WorkerContexts::WorkerContexts() {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(workers);
  work_.reserve(workers);
  reactors_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    reactors_.emplace_back(*contexts_.back());
  }
}

WorkerContexts::~WorkerContexts() {
  reactors_.clear();
  work_.clear();
  stop();
}

asio::io_context& WorkerContexts::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void WorkerContexts::run() {
  std::vector<std::thread> threads;
  threads.reserve(contexts_.size() - 1);
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  contexts_.front()->run();
  for (auto& t : threads) t.join();
}

void WorkerContexts::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace vorn::base
