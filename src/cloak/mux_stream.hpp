// MuxStream: one logical stream on a multiplexed connection. Reads take
// chunks from the stream's receive queue, writes queue frames for the
// dispatcher; dropping the handle aborts the stream unless it was finished.
#pragma once

#include "base/byte_tally.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "cloak/mux_error.hpp"

namespace vorn::cloak {

struct MuxShared;
struct MuxStreamSlot;
struct MuxItem;
class MuxOwner;

// A received data chunk, still in the record buffer it arrived in.
class MuxChunk {
 public:
  MuxChunk(base::Bytes buffer, std::size_t offset) : buffer_(std::move(buffer)), offset_(offset) {}
  MuxChunk(MuxChunk&&) noexcept = default;
  MuxChunk& operator=(MuxChunk&&) noexcept = default;
  // The record buffer goes back to this thread's spares for the next record.
  ~MuxChunk();
  base::ByteSpan bytes() const { return base::ByteSpan(buffer_).subspan(offset_); }
  std::size_t size() const { return buffer_.size() - offset_; }

 private:
  base::Bytes buffer_;
  std::size_t offset_;
};

// What one read of a stream gives: a chunk, the end of the stream (the
// peer's FIN, or the connection or stream gone: MuxStream::lost() tells
// which), or a reset by the peer with its error.
class MuxRead {
 public:
  enum class Kind : std::uint8_t { Data, End, Reset };

  static MuxRead data(MuxChunk chunk) { return MuxRead(std::move(chunk)); }
  static MuxRead end() { return MuxRead(Ended{}); }
  static MuxRead reset(MuxError error) { return MuxRead(std::move(error)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool is_data() const { return kind() == Kind::Data; }
  bool is_end() const { return kind() == Kind::End; }
  bool is_reset() const { return kind() == Kind::Reset; }
  // Data only.
  MuxChunk& chunk() { return std::get<MuxChunk>(value_); }
  const MuxChunk& chunk() const { return std::get<MuxChunk>(value_); }
  // Reset only.
  const MuxError& error() const { return std::get<MuxError>(value_); }

 private:
  struct Ended {};
  // In the order of Kind.
  using Value = std::variant<MuxChunk, Ended, MuxError>;
  explicit MuxRead(Value value) : value_(std::move(value)) {}

  Value value_;
};

class MuxStream {
 public:
  MuxStream(std::shared_ptr<MuxOwner> owner, std::shared_ptr<MuxStreamSlot> slot, std::uint32_t id);
  MuxStream(MuxStream&& other) noexcept;
  MuxStream& operator=(MuxStream&& other) noexcept;
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  ~MuxStream();

  std::uint32_t id() const { return id_; }
  // Counts the payload bytes this handle reads and writes from now on
  // (the live view's per-flow throughput); none is counted while unset.
  void count_into(std::shared_ptr<base::ByteTally> tally) { tally_ = std::move(tally); }
  // Whether the connection under the stream still runs: tells a stream the
  // peer reset or finished apart from one that ended with its connection.
  bool connection_alive() const;
  // The executor the connection's dispatcher runs on (empty once released):
  // a relay running beside it hands records over without waking a thread.
  asio::any_io_executor connection_executor() const;
  // How many streams the connection carries now, this one included.
  std::size_t connection_streams() const;

  // The next chunk, the end of the stream (a FIN, or the connection or
  // stream gone) or a reset by the peer.
  asio::awaitable<MuxRead> read();
  // read() without waiting: nullopt when nothing is queued yet. Lets a relay
  // gather the chunks already waiting into one socket write.
  std::optional<MuxRead> try_read();
  // Appends the chunks already queued to `chunks` until 16 chunks or 256 KiB
  // are gathered, counting their bytes into `bytes`. An end or a reset met on
  // the way is left in `held` for the caller's next turn.
  void gather_queued(std::vector<MuxChunk>& chunks, std::size_t& bytes, std::optional<MuxRead>& held);
  // read() bounded in time: nullopt when `limit` passed first, with nothing
  // taken off the stream and the stream still readable.
  asio::awaitable<std::optional<MuxRead>> read_within(std::chrono::steady_clock::duration limit);
  // Queues the bytes as DATA frames (one for any write the relays make);
  // nothing for an empty write. Fails with Closed after shutdown_write or
  // once the dispatcher has ended.
  asio::awaitable<base::Status<MuxError>> write(base::Bytes data);
  asio::awaitable<base::Status<MuxError>> write(base::ByteSpan data);
  // Sends FIN once; later calls do nothing.
  asio::awaitable<base::Status<MuxError>> shutdown_write();
  // True once a read has returned the end because the connection under the
  // stream went away, not because the peer finished with FIN: what arrived
  // may be cut short.
  bool lost() const { return lost_; }

  // Ends the stream with RST, even after this side's FIN, and releases it:
  // the peer must stop relaying for it. What the destructor does for a
  // stream that did not finish.
  void reset();
  // After read() has returned the peer's FIN: waits for what may still
  // come, the peer's reset or the end of the connection under the stream
  // (true), ignoring anything else; false when the wait is cancelled. Lets
  // a half-closed relay learn that its peer has gone.
  asio::awaitable<bool> wait_peer_gone();

 private:
  void release();
  MuxRead take(MuxItem item);

  std::shared_ptr<MuxOwner> owner_;
  std::shared_ptr<MuxStreamSlot> slot_;
  std::shared_ptr<base::ByteTally> tally_;
  std::uint32_t id_ = 0;
  bool write_closed_ = false;
  bool final_sent_ = false;
  bool read_ended_ = false;
  bool lost_ = false;
};

}  // namespace vorn::cloak
