// The flow board: the live tunnelled flows (program, destination, upstream)
// with the bytes each has moved, and per upstream the bytes of flows that
// have ended, so that the live view can show the busiest flows and each
// upstream's throughput. One board per process, as the transport counters;
// a flow takes its place for as long as it holds the handle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_tally.hpp"

namespace vorn::client {

struct TunnelStream;

struct FlowReading {
  std::uint64_t id = 0;
  std::string program;  // empty when unknown (the proxy port cannot tell)
  std::string destination;
  std::string path;  // the upstream's id
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct PathTotals {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

class FlowBoard;

// Held by the flow; dropping it ends the flow's place on the board.
class FlowHandle {
 public:
  FlowHandle(FlowBoard& board, std::uint64_t id, std::shared_ptr<base::ByteTally> tally, std::string path)
      : board_(board), id_(id), tally_(std::move(tally)), path_(std::move(path)) {}
  FlowHandle(const FlowHandle&) = delete;
  FlowHandle& operator=(const FlowHandle&) = delete;
  ~FlowHandle();
  const std::shared_ptr<base::ByteTally>& tally() const { return tally_; }

 private:
  FlowBoard& board_;
  std::uint64_t id_;
  std::shared_ptr<base::ByteTally> tally_;
  std::string path_;
};

class FlowBoard {
 public:
  std::unique_ptr<FlowHandle> add(std::string program, std::string destination, std::string path);

  std::vector<FlowReading> flows() const;
  // Every flow's bytes on the upstream, ended ones included.
  PathTotals totals(const std::string& path) const;

 private:
  friend class FlowHandle;
  struct Entry {
    std::string program;
    std::string destination;
    std::string path;
    std::shared_ptr<base::ByteTally> tally;
  };
  void remove(std::uint64_t id, const base::ByteTally& tally, const std::string& path);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> live_;
  std::map<std::string, PathTotals, std::less<>> ended_;
};

FlowBoard& flow_board();

// Puts a tunnelled flow on the process's board and counts its stream's bytes.
std::unique_ptr<FlowHandle> track_flow(TunnelStream& tunnel, const std::optional<std::string>& program,
                                       std::string destination);

}  // namespace vorn::client
