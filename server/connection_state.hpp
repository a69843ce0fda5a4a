// One authenticated connection as its stream tasks see it: the multiplexer,
// the user, the byte counts for the closing line, its UDP associations (for
// AssocClose) and the received-bytes fault switch. Streams run on other
// workers too: the byte counts and the switch are atomic; the associations
// are touched only on the connection's strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "cloak/mux_connection.hpp"
#include "server/server_context.hpp"

namespace vorn::server {

class UdpAssociation;

class ConnectionState : public std::enable_shared_from_this<ConnectionState> {
 public:
  ConnectionState(std::shared_ptr<const ServerContext> context, std::string who, std::size_t user,
                  cloak::MuxConnection mux, asio::any_io_executor strand,
                  asio::ip::tcp::socket::native_handle_type socket_handle)
      : context_(std::move(context)),
        who_(std::move(who)),
        user_(user),
        mux_(std::move(mux)),
        strand_(std::move(strand)),
        socket_handle_(socket_handle) {}

  const ServerContext& context() const { return *context_; }
  const std::shared_ptr<const ServerContext>& shared_context() const { return context_; }
  const std::string& who() const { return who_; }
  std::size_t user() const { return user_; }
  cloak::MuxConnection& mux() { return mux_; }
  const asio::any_io_executor& strand() const { return strand_; }

  // One line to standard error, prefixed with the connection's name;
  // log_stream's lines are throttled by kind.
  void log(std::string_view what) const;
  void log_stream(std::uint32_t stream_id, std::string_view what) const;

  // Stream bytes that came from the client; past the fault limit the
  // connection is cut. Safe from any thread.
  void count_received(std::size_t n);
  void count_sent(std::size_t n) { sent_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

  void add_association(std::uint32_t id, std::weak_ptr<UdpAssociation> association) {
    associations_[id] = std::move(association);
  }
  void remove_association(std::uint32_t id) { associations_.erase(id); }
  // Ends the association with this id if this connection opened it.
  void close_association(std::uint32_t id);

  // The client asked for each native UDP reply twice (Caps 0x100).
  void copy_native_replies() { copy_native_replies_.store(true, std::memory_order_relaxed); }
  bool copies_native_replies() const { return copy_native_replies_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const ServerContext> context_;
  std::string who_;
  std::size_t user_;
  cloak::MuxConnection mux_;
  asio::any_io_executor strand_;
  asio::ip::tcp::socket::native_handle_type socket_handle_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> copy_native_replies_{false};
  std::unordered_map<std::uint32_t, std::weak_ptr<UdpAssociation>> associations_;
};

}  // namespace vorn::server
