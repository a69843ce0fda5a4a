#pragma once

// An io_context run on a thread of its own, so a test can block (on kernel
// sockets, on futures) while asynchronous code runs.

#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vorn::test {

class EventLoop {
 public:
  EventLoop() : thread_([this] { io_.run(); }) {}
  ~EventLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace vorn::test
