// A TCP proxy that injects faults on command, put between `vorlen tunnel` and the edge's API
// port by bench/soak. It forwards every accepted connection to --target and takes commands,
// one per line, on a control port (loopback); each command gets one answer line, "ok ..." or
// "error ...".
//
//   fault_proxy --listen 127.0.0.1:0 --target 127.0.0.1:8700 --control 127.0.0.1:0
//   # prints "listen <port>" and "control <port>", then serves until SIGINT or SIGTERM
//
// Commands:
//   pass                  forward everything at full speed; ends stall, slow and cutevery
//   cut [rst]             close every current connection now (FIN, or RST with "rst")
//   cutevery <ms> [rst]   cut every <ms> milliseconds until the next pass
//   stall                 stop forwarding on every current connection, sockets kept open;
//                         connections made later are forwarded normally
//   slow <bytes/s>        forward at most that many bytes a second per direction and
//                         connection, on current and later connections
//   autocut <n>           close every current connection now, then each of the next n
//                         connections (FIN) right after the target's answer header block
//                         has passed through it; "autocut 0" stops
//   waitautocut <ms>      answers once autocut has run out, or "timeout" after <ms>
//   waitup <ms>           answers "ok <ms>" once a connection accepted after the command has
//                         passed a "101" answer header block, or "timeout" after <ms>
//   stats                 counters and the times from each cut to the next upgrade
//   resetgaps             forgets those times
//
// The one copy loop of platform/ is not used: stalling and trickling need a pause between
// the read and the write of each chunk, which it has no place for.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/flags.h"
#include "platform/text.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Bytes of the target's first answer kept to find the end of its header block.
constexpr std::size_t headHoldLimit = 8 * 1024;
// Size of each read at full speed.
constexpr std::size_t chunkSize = 32 * 1024;
// A trickle sends a chunk every tick: at most rate/ticksPerSecond bytes, at least one.
constexpr std::int64_t ticksPerSecond = 20;

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A timer parked at time_point::max(): waiters sleep on it, Notify wakes them all.
class Condition {
 public:
  explicit Condition(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  asio::awaitable<void> Wait() { co_await timer_.async_wait(tuple); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One proxied connection: the accepted socket and the one to the target.
struct Pair {
  Pair(tcp::socket c, tcp::socket t, Clock::time_point at)
      : client(std::move(c)), target(std::move(t)), accepted(at) {}
  tcp::socket client;
  tcp::socket target;
  Clock::time_point accepted;
  bool stalled = false;  // set by "stall": neither direction forwards until "pass"
  bool closed = false;
  bool upgraded = false;   // the target's first answer was a complete "101" header block
  int directionsDone = 0;  // directions that ended with a clean end of stream
  std::string head;        // the target's first bytes, until the header block is complete
  bool headDone = false;
};

class Proxy {
 public:
  Proxy(asio::any_io_executor ex, tcp::endpoint target)
      : ex_(ex), target_(target), changed_(ex), upgradedCond_(ex), autocutCond_(ex) {}

  asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [err, client] = co_await acceptor.async_accept(tuple);
      if (err) {
        if (err == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(ex_, open(std::move(client)), asio::detached);
    }
  }

  asio::awaitable<void> ControlLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [err, sock] = co_await acceptor.async_accept(tuple);
      if (err) {
        if (err == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(ex_, control(std::move(sock)), asio::detached);
    }
  }

  void CloseAll() { cutAll(false); }

 private:
  asio::awaitable<void> open(tcp::socket client) {
    const auto at = Clock::now();
    tcp::socket target(ex_);
    auto [err] = co_await target.async_connect(target_, tuple);
    if (err) {
      ErrorCode ignored;
      client.close(ignored);
      co_return;
    }
    ErrorCode ignored;
    client.set_option(tcp::no_delay(true), ignored);
    target.set_option(tcp::no_delay(true), ignored);
    auto p = std::make_shared<Pair>(std::move(client), std::move(target), at);
    pairs_.insert(p);
    ++accepted_;
    asio::co_spawn(ex_, pump(p, true), asio::detached);
    asio::co_spawn(ex_, pump(p, false), asio::detached);
  }

  // Forwards one direction of p: client to target (up) or target to client.
  asio::awaitable<void> pump(std::shared_ptr<Pair> p, bool up) {
    tcp::socket& from = up ? p->client : p->target;
    tcp::socket& to = up ? p->target : p->client;
    std::vector<char> buf(chunkSize);
    for (;;) {
      while (p->stalled && !p->closed) co_await changed_.Wait();
      if (p->closed) co_return;
      auto [rerr, n] = co_await from.async_read_some(asio::buffer(buf.data(), sliceSize()), tuple);
      if (p->closed) co_return;
      if (rerr) {
        if (rerr == asio::error::eof) {
          ErrorCode ignored;
          to.shutdown(tcp::socket::shutdown_send, ignored);
          if (++p->directionsDone == 2) closePair(*p, false);
        } else {
          closePair(*p, false);
        }
        co_return;
      }
      // The chunk goes out in slices: a read begun at full speed may hold more than one
      // slice of a trickle that started since, and a stall holds what was already read.
      for (std::size_t at = 0; at < n;) {
        while (p->stalled && !p->closed) co_await changed_.Wait();
        if (p->closed) co_return;
        const std::int64_t rate = rate_;
        const std::size_t len = std::min(n - at, sliceSize());
        if (rate > 0) {
          // Wakes early only when the rate changes or the connection closes.
          asio::steady_timer pause(
              ex_, std::chrono::microseconds(static_cast<std::int64_t>(len) * 1'000'000 / rate));
          while (rate_ == rate && !p->closed && Clock::now() < pause.expiry()) {
            co_await (pause.async_wait(tuple) || changed_.Wait());
          }
          if (p->closed) co_return;
        }
        auto [werr, m] = co_await asio::async_write(to, asio::buffer(buf.data() + at, len), tuple);
        if (p->closed) co_return;
        if (werr) {
          closePair(*p, false);
          co_return;
        }
        (up ? bytesUp_ : bytesDown_) += m;
        if (!up && !p->headDone) noteHead(p, buf.data() + at, m);
        if (p->closed) co_return;
        at += m;
      }
    }
  }

  // Bytes to move at once: a whole read at full speed, a tick's worth in a trickle.
  std::size_t sliceSize() const {
    if (rate_ <= 0) return chunkSize;
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>(rate_ / ticksPerSecond, 1, static_cast<std::int64_t>(chunkSize)));
  }

  // Looks for the end of the target's first header block; a "101" there is an upgrade.
  void noteHead(const std::shared_ptr<Pair>& p, const char* data, std::size_t n) {
    p->head.append(data, std::min(n, headHoldLimit - p->head.size()));
    const bool complete = p->head.find("\r\n\r\n") != std::string::npos;
    if (!complete && p->head.size() < headHoldLimit) return;
    p->headDone = true;
    p->upgraded = complete && p->head.starts_with("HTTP/1.1 101");
    p->head.clear();
    p->head.shrink_to_fit();
    if (!p->upgraded) return;
    ++upgrades_;
    lastUpgradeAccepted_ = p->accepted;
    if (cutPending_ && p->accepted >= lastCut_) {
      gaps_.push_back(millisSince(lastCut_));
      cutPending_ = false;
    }
    upgradedCond_.Notify();
    if (autocutLeft_ > 0) {
      --autocutLeft_;
      closePair(*p, false);
      noteCut();
      if (autocutLeft_ == 0) autocutCond_.Notify();
    }
  }

  void noteCut() {
    ++cuts_;
    lastCut_ = Clock::now();
    cutPending_ = true;
  }

  void closePair(Pair& p, bool rst) {
    if (p.closed) return;
    p.closed = true;
    ErrorCode ignored;
    for (tcp::socket* s : {&p.client, &p.target}) {
      if (rst) s->set_option(tcp::socket::linger(true, 0), ignored);
      s->close(ignored);
    }
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->get() == &p) {
        pairs_.erase(it);
        break;
      }
    }
    changed_.Notify();
  }

  // Closes every current connection; returns how many.
  std::size_t cutAll(bool rst) {
    const auto current = std::vector<std::shared_ptr<Pair>>(pairs_.begin(), pairs_.end());
    for (const auto& p : current) closePair(*p, rst);
    return current.size();
  }

  asio::awaitable<void> cutEvery(std::uint64_t generation, std::chrono::milliseconds period,
                                 bool rst) {
    asio::steady_timer t(ex_);
    while (generation == cutEveryGeneration_) {
      t.expires_after(period);
      co_await t.async_wait(tuple);
      if (generation != cutEveryGeneration_) co_return;
      if (cutAll(rst) > 0) noteCut();
    }
  }

  asio::awaitable<bool> waitFor(Condition& cond, Clock::time_point deadline,
                                const std::function<bool()>& done) {
    asio::steady_timer t(ex_, deadline);
    while (!done()) {
      if (Clock::now() >= deadline) co_return false;
      co_await (cond.Wait() || t.async_wait(tuple));
    }
    co_return true;
  }

  std::string stats() const {
    std::vector<double> g = gaps_;
    std::sort(g.begin(), g.end());
    auto at = [&](double q) {
      return g.empty() ? 0.0 : g[std::min(g.size() - 1, static_cast<std::size_t>(q * g.size()))];
    };
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    out << "ok conns=" << pairs_.size() << " accepted=" << accepted_ << " upgrades=" << upgrades_
        << " cuts=" << cuts_ << " autocut_left=" << autocutLeft_ << " bytes_up=" << bytesUp_
        << " bytes_down=" << bytesDown_ << " gaps=" << g.size() << " gap_median_ms=" << at(0.5)
        << " gap_p99_ms=" << at(0.99) << " gap_max_ms=" << (g.empty() ? 0.0 : g.back());
    return out.str();
  }

  // Carries out one command line and returns its answer.
  asio::awaitable<std::string> command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg, extra;
    in >> cmd >> arg >> extra;
    const bool rst = arg == "rst" || extra == "rst";
    auto number = [](const std::string& s) {
      return vorlen::ParseDecimal(s, 1, std::int64_t{1} << 40);
    };
    if (cmd == "pass") {
      ++cutEveryGeneration_;
      rate_ = 0;
      for (const auto& p : pairs_) p->stalled = false;
      changed_.Notify();
      co_return "ok";
    }
    if (cmd == "cut") {
      const std::size_t n = cutAll(rst);
      if (n > 0) noteCut();
      co_return "ok " + std::to_string(n);
    }
    if (cmd == "cutevery") {
      const auto ms = number(arg);
      if (!ms) co_return "error cutevery wants milliseconds";
      asio::co_spawn(ex_, cutEvery(++cutEveryGeneration_, std::chrono::milliseconds(*ms), rst),
                     asio::detached);
      co_return "ok";
    }
    if (cmd == "stall") {
      for (const auto& p : pairs_) p->stalled = true;
      co_return "ok " + std::to_string(pairs_.size());
    }
    if (cmd == "slow") {
      const auto r = number(arg);
      if (!r) co_return "error slow wants bytes a second";
      rate_ = *r;
      changed_.Notify();
      co_return "ok";
    }
    if (cmd == "autocut") {
      const auto n = vorlen::ParseDecimal(arg, 0, std::int64_t{1} << 40);
      if (!n) co_return "error autocut wants a count";
      autocutLeft_ = *n;
      if (*n > 0 && cutAll(false) > 0) noteCut();
      co_return "ok";
    }
    if (cmd == "waitautocut" || cmd == "waitup") {
      const auto ms = number(arg);
      if (!ms) co_return "error " + cmd + " wants milliseconds";
      const auto start = Clock::now();
      const auto deadline = start + std::chrono::milliseconds(*ms);
      bool ok = false;
      if (cmd == "waitautocut") {
        ok = co_await waitFor(autocutCond_, deadline, [this] { return autocutLeft_ == 0; });
      } else {
        ok = co_await waitFor(upgradedCond_, deadline, [this, start] {
          return upgrades_ > 0 && lastUpgradeAccepted_ >= start;
        });
      }
      if (!ok) co_return "timeout";
      std::ostringstream out;
      out.setf(std::ios::fixed);
      out.precision(1);
      out << "ok " << millisSince(start);
      co_return out.str();
    }
    if (cmd == "stats") co_return stats();
    if (cmd == "resetgaps") {
      gaps_.clear();
      cutPending_ = false;
      co_return "ok";
    }
    co_return "error unknown command " + cmd;
  }

  asio::awaitable<void> control(tcp::socket sock) {
    asio::streambuf in(4096);
    for (;;) {
      auto [err, n] = co_await asio::async_read_until(sock, in, '\n', tuple);
      if (err) co_return;
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      const std::string answer = co_await command(vorlen::TrimSpace(line)) + "\n";
      auto [werr, m] = co_await asio::async_write(sock, asio::buffer(answer), tuple);
      if (werr) co_return;
    }
  }

  asio::any_io_executor ex_;
  tcp::endpoint target_;
  std::set<std::shared_ptr<Pair>> pairs_;  // open connections
  Condition changed_;                      // a connection closed or the mode changed
  Condition upgradedCond_;                 // a connection passed a 101 header block
  Condition autocutCond_;                  // autocut ran out
  std::int64_t rate_ = 0;                  // bytes a second per direction; 0: no limit
  std::uint64_t cutEveryGeneration_ = 0;   // a "cutevery" loop runs while this is unchanged
  std::int64_t autocutLeft_ = 0;
  std::uint64_t accepted_ = 0, upgrades_ = 0, cuts_ = 0, bytesUp_ = 0, bytesDown_ = 0;
  Clock::time_point lastCut_{}, lastUpgradeAccepted_{};
  bool cutPending_ = false;   // a cut has not been followed by an upgrade yet
  std::vector<double> gaps_;  // milliseconds from each cut to the next upgrade
};

std::optional<tcp::endpoint> parseEndpoint(const std::string& s) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto port = vorlen::ParseDecimal(s.substr(colon + 1), 0, 65535);
  ErrorCode err;
  const auto addr = asio::ip::make_address(s.substr(0, colon), err);
  if (!port || err) return std::nullopt;
  return tcp::endpoint(addr, static_cast<std::uint16_t>(*port));
}

}  // namespace

int main(int argc, char** argv) {
  vorlen::FlagSet fs("fault_proxy", std::cerr);
  auto* listen = fs.String("listen", "127.0.0.1:0", "address for the proxied connections");
  auto* target = fs.String("target", "", "address to forward to (host:port)");
  auto* control = fs.String("control", "127.0.0.1:0", "address of the control port");
  if (fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;
  const auto listenAt = parseEndpoint(*listen);
  const auto targetAt = parseEndpoint(*target);
  const auto controlAt = parseEndpoint(*control);
  if (!listenAt || !targetAt || !controlAt) {
    std::cerr << "fault_proxy: --listen, --target and --control want IP:port\n";
    return 2;
  }

  asio::io_context ioc;
  try {
    tcp::acceptor proxied(ioc, *listenAt);
    tcp::acceptor controlled(ioc, *controlAt);
    Proxy proxy(ioc.get_executor(), *targetAt);
    asio::co_spawn(ioc, proxy.AcceptLoop(proxied), asio::detached);
    asio::co_spawn(ioc, proxy.ControlLoop(controlled), asio::detached);
    std::cout << "listen " << proxied.local_endpoint().port() << "\ncontrol "
              << controlled.local_endpoint().port() << "\n"
              << std::flush;

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const ErrorCode&, int) {
      ErrorCode ignored;
      proxied.close(ignored);
      controlled.close(ignored);
      proxy.CloseAll();
      ioc.stop();
    });
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "fault_proxy: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
