// Resets through the running client, on the direct path and through the
// reference server: an abort on one side reaches the other as an abort, never
// as the FIN that passes a cut transfer for a whole one, and a program that
// gives up on a download (however it half-closed first) ends the target's
// connection instead of leaving the server reading it for nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tunnel_rig.hpp"

namespace vorn::test {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// How long an end may take to pass through: generous, where a missed one
// never comes at all.
constexpr auto kPassLimit = 15s;

// A loopback target that takes one connection, on a thread of its own, its
// socket non-blocking so that every wait also watches for the test's end.
// TalkThenReset: sends 2 MiB, then aborts once reset() is called.
// ReadToEnd: reads until the connection ends; `ended` tells how.
// StreamUntilRefused: sends until a write fails; `ended` tells how.
enum class TargetMode { TalkThenReset, ReadToEnd, StreamUntilRefused };
constexpr std::size_t kTalk = 2 * kMiB;

class Target {
 public:
  explicit Target(TargetMode mode) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ended = ended_promise_.get_future();
    got_data = got_data_promise_.get_future();
    thread_ = std::thread([this, mode] { serve(mode); });
  }
  ~Target() {
    stopping_ = true;
    asio::error_code ignored;
    tcp::socket poke(io_);
    if (!accepted_) poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void reset() { reset_requested_ = true; }

  // "<eof>", "<reset>" or another error's text in brackets.
  std::future<std::string> ended;
  std::future<void> got_data;

 private:
  static std::string end_text(const asio::error_code& ec) {
    if (ec == asio::error::eof) return "<eof>";
    if (ec == asio::error::connection_reset) return "<reset>";
    return "<" + ec.message() + ">";
  }

  void serve(TargetMode mode) {
    tcp::socket s(io_);
    asio::error_code ec;
    acceptor_.accept(s, ec);
    accepted_ = true;
    if (ec || stopping_) return;
    s.non_blocking(true);
    switch (mode) {
      case TargetMode::TalkThenReset: {
        const std::string talk = body_of(kTalk);
        if (!write_all(s, talk)) return;
        while (!reset_requested_ && !stopping_) std::this_thread::sleep_for(1ms);
        // An explicit close: Asio's destructor would switch the linger off again.
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
        return;
      }
      case TargetMode::ReadToEnd: {
        std::array<char, 16384> buf;
        bool seen = false;
        while (!stopping_) {
          const std::size_t n = s.read_some(asio::buffer(buf), ec);
          if (n > 0 && !seen) {
            seen = true;
            got_data_promise_.set_value();
          }
          if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (ec) {
            ended_promise_.set_value(end_text(ec));
            return;
          }
        }
        return;
      }
      case TargetMode::StreamUntilRefused: {
        const std::string chunk = body_of(64 * 1024);
        while (!stopping_) {
          s.write_some(asio::buffer(chunk), ec);
          if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
            continue;
          }
          if (ec) {
            ended_promise_.set_value(end_text(ec));
            return;
          }
        }
        return;
      }
    }
  }

  bool write_all(tcp::socket& s, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size() && !stopping_) {
      asio::error_code ec;
      at += s.write_some(asio::buffer(data.data() + at, data.size() - at), ec);
      if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
      else if (ec) return false;
    }
    return at == data.size();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> reset_requested_{false};
  std::promise<std::string> ended_promise_;
  std::promise<void> got_data_promise_;
  std::thread thread_;
};

enum class Path { Direct, Tunnel };
const char* name_of(Path path) { return path == Path::Direct ? "direct" : "tunnel"; }

// The client on the direct path (every route direct) or with every flow
// through the reference server.
std::unique_ptr<Rig> rig_for(Path path) {
  if (path == Path::Direct) return std::make_unique<Rig>("", "[routing]\ndefault_action = { kind = \"direct\" }\n");
  return std::make_unique<Rig>();
}

// A SOCKS5 CONNECT to the target through the proxy port; true once granted.
bool open_flow(tcp::socket& s, unsigned short proxy_port, unsigned short target_port) {
  s.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
  asio::write(s, asio::buffer(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, target_port >> 8, target_port & 0xff})));
  std::array<char, 12> answer{};
  asio::error_code ec;
  asio::read(s, asio::buffer(answer), ec);
  return !ec && answer[0] == 5 && answer[1] == 0 && answer[2] == 5 && answer[3] == 0;
}

void abort_connection(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// The target aborts after 2 MiB that the program has read: the program must
// see a reset. The program aborts after its request reached the target: the
// target must see a reset.
TEST(TunnelReset, AnAbortReachesTheOtherSideAsAnAbort) {
  enum class Aborts { Target, Program };
  const struct {
    Path path;
    Aborts who;
  } cases[] = {
      {Path::Direct, Aborts::Target},
      {Path::Direct, Aborts::Program},
      {Path::Tunnel, Aborts::Target},
      {Path::Tunnel, Aborts::Program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.path)) + (c.who == Aborts::Target ? ", target aborts" : ", program aborts"));
    auto rig = rig_for(c.path);
    ASSERT_NE(rig->proxy_port, 0);
    Target target(c.who == Aborts::Target ? TargetMode::TalkThenReset : TargetMode::ReadToEnd);
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_TRUE(open_flow(s, rig->proxy_port, target.port()));
    if (c.who == Aborts::Target) {
      std::string got(kTalk, '\0');
      asio::read(s, asio::buffer(got));
      EXPECT_TRUE(got == body_of(kTalk));
      target.reset();
      EXPECT_EQ(read_until_end(s, kPassLimit), "<reset>") << "a cut download must not look complete";
    } else {
      asio::write(s, asio::buffer(std::string("request")));
      ASSERT_EQ(target.got_data.wait_for(kPassLimit), std::future_status::ready);
      abort_connection(s);
      if (target.ended.wait_for(kPassLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the target's connection never ended";
        continue;
      }
      EXPECT_EQ(target.ended.get(), "<reset>");
    }
  }
}

// A program gives up on a download that keeps coming: after its own FIN or
// without one, by an abort or a plain close (its kernel then answers the
// data that still arrives with a reset), or its client process dies. The
// target's connection must end: its writes fail, where a server that no
// longer watched the stream would go on reading it for nobody.
TEST(TunnelReset, AProgramThatGivesUpEndsTheTargetsConnection) {
  enum class GivesUp { Abort, Close, ClientKilled };
  const struct {
    Path path;
    bool half_closed_first;
    GivesUp how;
    const char* name;
  } cases[] = {
      {Path::Tunnel, true, GivesUp::Abort, "tunnel, FIN then abort"},
      {Path::Tunnel, true, GivesUp::Close, "tunnel, FIN then close"},
      {Path::Tunnel, false, GivesUp::Abort, "tunnel, abort"},
      {Path::Tunnel, true, GivesUp::ClientKilled, "tunnel, FIN then the client killed"},
      {Path::Direct, true, GivesUp::Abort, "direct, FIN then abort"},
      {Path::Direct, true, GivesUp::Close, "direct, FIN then close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = rig_for(c.path);
    ASSERT_NE(rig->proxy_port, 0);
    Target target(TargetMode::StreamUntilRefused);
    asio::io_context io;
    tcp::socket s(io);
    ASSERT_TRUE(open_flow(s, rig->proxy_port, target.port()));
    asio::write(s, asio::buffer(std::string("GET /forever")));
    if (c.half_closed_first) s.shutdown(tcp::socket::shutdown_send);
    std::string some(256 * 1024, '\0');
    asio::read(s, asio::buffer(some));
    switch (c.how) {
      case GivesUp::Abort: abort_connection(s); break;
      case GivesUp::Close: s.close(); break;
      case GivesUp::ClientKilled: rig->client->kill(); break;
    }
    if (target.ended.wait_for(kPassLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the target still streams";
      continue;
    }
    const std::string how = target.ended.get();
    EXPECT_TRUE(how == "<reset>" || how == "<" + asio::error_code(asio::error::broken_pipe).message() + ">") << how;
  }
}

}  // namespace
}  // namespace vorn::test
