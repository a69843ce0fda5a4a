#include "base/worker_contexts.hpp"

#include <algorithm>
#include <cassert>
#include <thread>

#include <asio/strand.hpp>

namespace vorn::base {

WorkerContexts::WorkerContexts(unsigned workers) {
  workers = std::max(1u, workers);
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

asio::io_context& WorkerContexts::next() { return in_turn(next_); }

asio::io_context& WorkerContexts::next_for_connection() { return in_turn(next_connection_); }

asio::io_context& WorkerContexts::next_beside_first() {
  // With two workers, keeping off the first would send every flow across
  // to the dispatcher's thread and back: measured, that costs more than the
  // first worker's share of the flows saves.
  if (contexts_.size() < 3) return next();
  const unsigned turn = next_beside_first_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[1 + turn % (contexts_.size() - 1)];
}

asio::io_context& WorkerContexts::next_beside(const asio::any_io_executor& ex) {
  // Two draws of the shared turn are two different workers.
  asio::io_context& drawn = next();
  if (contexts_.size() < 3 || &asio::query(ex, asio::execution::context) != &drawn) return drawn;
  return next();
}

asio::io_context& WorkerContexts::context_for(Worker worker) {
  switch (worker) {
    case Worker::NextInTurn: return next();
    case Worker::NextBesideFirst: return next_beside_first();
    case Worker::NextConnectionTurn: return next_for_connection();
    case Worker::First:
    case Worker::Connections:
    case Worker::Stays: break;
  }
  assert(worker == Worker::First);
  return first();
}

asio::io_context& WorkerContexts::in_turn(std::atomic<unsigned>& turn) {
  return *contexts_[turn.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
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

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

namespace {

// The io_context under an executor as this program makes them: the
// context's own executor, or strands of it, possibly nested.
template <unsigned Bits>
using ContextExecutor = asio::io_context::basic_executor_type<std::allocator<void>, Bits>;

asio::io_context* io_context_under(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<ContextExecutor<0>>()) return &e->context();
  if (auto* e = ex.target<ContextExecutor<4>>()) return &e->context();
  if (auto* s = ex.target<asio::strand<ContextExecutor<0>>>()) return &s->get_inner_executor().context();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_under(s->get_inner_executor());
  return nullptr;
}

}  // namespace

asio::any_io_executor strand_on_context_of(const asio::any_io_executor& ex) {
  if (auto* io = io_context_under(ex)) return asio::make_strand(*io);
  return ex;
}

}  // namespace vorn::base
