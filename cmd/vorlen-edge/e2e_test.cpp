// End-to-end tests of vorlen-edge with the real programs: the edge and `vorlen tunnel` run
// as child processes, visitors are curl and raw sockets, and the local service behind the
// tunnels is a small HTTP origin on threads of this process. All traffic stays on
// 127.0.0.1, and every wait is bounded.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/tls_certs.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kBig = 10 * 1024 * 1024;  // bodies of the large transfers

// n bytes of a fixed pseudo-random sequence (a linear congruential generator's high byte):
// the same for the same seed, and without a short period that would hide a shifted block.
std::string patternBytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Equality of two large byte strings, reported by size and first differing offset instead
// of a dump of megabytes.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << (diff.first - got.begin());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the first field `name` (any case) of an HTTP head, blanks trimmed; nullopt
// when the head has no such field.
std::optional<std::string> field(std::string_view head, std::string_view name) {
  const std::string want = lower(name);
  std::size_t pos = head.find("\r\n");  // past the start line
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == want) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

// The status code of a response head ("HTTP/1.1 200 OK" gives 200), 0 when there is none.
int statusOf(std::string_view head) {
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return 0;
  int status = 0;
  for (char c : head.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// One HTTP answer as a visitor reads it.
struct Answer {
  int status = 0;
  std::string head;  // status line and fields, up to and including the blank line
  std::string body;
};

// A connected TCP socket with a read buffer; every read waits at most until a deadline.
// Shared by the raw visitors and the origin.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  // Connects to 127.0.0.1:port; Connected() tells whether that worked.
  static std::unique_ptr<Wire> Dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    auto w = std::make_unique<Wire>(fd);
    w->connected_ = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return w;
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  // Writes all of `bytes` within 20 s.
  bool Send(std::string_view bytes) {
    const auto deadline = Clock::now() + 20s;
    while (!bytes.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining(deadline)) <= 0) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything up to and including `delim`; nullopt when the connection ends or the time
  // runs out first.
  std::optional<std::string> ReadUntil(std::string_view delim, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t at;
    while ((at = buf_.find(delim)) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buf_.substr(0, at + delim.size());
    buf_.erase(0, at + delim.size());
    return out;
  }
  // The next n bytes.
  std::optional<std::string> ReadN(std::size_t n, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (buf_.size() < n) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Whatever has come (waiting for something when nothing has); nullopt at the end of the
  // connection or when the time runs out.
  std::optional<std::string> ReadSome(milliseconds timeout) {
    if (buf_.empty() && !fill(Clock::now() + timeout)) return std::nullopt;
    return std::exchange(buf_, {});
  }
  // Everything up to the end of the connection; nullopt when the time runs out first.
  std::optional<std::string> ReadToEnd(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ended_) {
      if (!fill(deadline) && !ended_) return std::nullopt;
    }
    return std::exchange(buf_, {});
  }
  // A chunked body, decoded; trailers are read and dropped.
  std::optional<std::string> ReadChunked(milliseconds timeout) {
    std::string body;
    for (;;) {
      const auto line = ReadUntil("\r\n", timeout);
      if (!line) return std::nullopt;
      const std::size_t size = std::strtoul(line->c_str(), nullptr, 16);
      if (size == 0) break;
      auto data = ReadN(size + 2, timeout);
      if (!data || !data->ends_with("\r\n")) return std::nullopt;
      body.append(*data, 0, size);
    }
    for (;;) {  // trailers, up to the blank line
      const auto line = ReadUntil("\r\n", timeout);
      if (!line) return std::nullopt;
      if (*line == "\r\n") return body;
    }
  }
  // The next final answer, 1xx ones (other than 101) skipped. The body is read by
  // Content-Length, chunked framing or up to the end of the connection; a 101, 204 and 304
  // have none.
  std::optional<Answer> ReadAnswer(milliseconds timeout) {
    Answer a;
    do {
      auto head = ReadUntil("\r\n\r\n", timeout);
      if (!head) return std::nullopt;
      a.head = std::move(*head);
      a.status = statusOf(a.head);
    } while (a.status >= 100 && a.status < 200 && a.status != 101);
    if (a.status == 101 || a.status == 204 || a.status == 304) return a;
    std::optional<std::string> body;
    if (const auto length = field(a.head, "Content-Length")) {
      body = ReadN(std::stoul(*length), timeout);
    } else if (lower(field(a.head, "Transfer-Encoding").value_or("")) == "chunked") {
      body = ReadChunked(timeout);
    } else {
      body = ReadToEnd(timeout);
    }
    if (!body) return std::nullopt;
    a.body = std::move(*body);
    return a;
  }

 private:
  static int remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
  }
  // Reads once more into the buffer; false at the end of the connection, on an error or
  // when the deadline has passed.
  bool fill(Clock::time_point deadline) {
    if (ended_) return false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[64 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;  // the end, or a reset: nothing more will come
        return false;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buf_;
};

// The local service behind the tunnels: HTTP/1.1 on 127.0.0.1, a thread per connection and
// one request per connection (the client gives every request a connection of its own).
//   /echo        the request body back (after "100 Continue" when the request expects it)
//   /bytes/<n>   n bytes of patternBytes(n, kDownloadSeed)
//   /head        the request head as it arrived, as the body
//   /upgrade     101, then every byte back until the peer ends its side
//   /stall       no answer, until the peer goes away
class TestOrigin {
 public:
  static constexpr std::uint32_t kDownloadSeed = 3;

  TestOrigin() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("origin: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Ends the accept loop and every connection still open, and joins their threads.
  ~TestOrigin() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
  }
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  std::uint16_t Port() const { return port_; }
  // The request heads received so far, in order of arrival.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Waits until n requests for /stall have arrived.
  bool WaitForStalls(std::size_t n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stalls_ >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu_);
      if (closing_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    auto w = std::make_unique<Wire>(fd);
    handle(*w);
    std::lock_guard lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    // The Wire closes the descriptor while the lock keeps the destructor from shutting
    // down a reused number.
    w.reset();
  }

  void handle(Wire& w) {
    constexpr milliseconds kLimit = 30s;  // a bound, not an expectation
    const auto head = w.ReadUntil("\r\n\r\n", kLimit);
    if (!head) return;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(*head);
    }
    const std::string line = head->substr(0, head->find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::string target = line.substr(sp1 + 1, line.find(' ', sp1 + 1) - sp1 - 1);

    if (target == "/stall") {
      {
        std::lock_guard lock(mu_);
        ++stalls_;
      }
      cv_.notify_all();
      w.ReadToEnd(kLimit);
      return;
    }
    if (target == "/upgrade") {
      if (!w.Send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                  "Upgrade: websocket\r\n\r\n")) {
        return;
      }
      for (;;) {  // whatever is there (also bytes that came behind the head), back
        auto some = w.ReadSome(kLimit);
        if (!some) break;
        if (!w.Send(*some)) return;
      }
      w.CloseWrite();
      return;
    }

    if (lower(field(*head, "Expect").value_or("")) == "100-continue" &&
        !w.Send("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    std::optional<std::string> body = std::string();
    if (lower(field(*head, "Transfer-Encoding").value_or("")) == "chunked") {
      body = w.ReadChunked(kLimit);
    } else if (const auto length = field(*head, "Content-Length")) {
      body = w.ReadN(std::stoul(*length), kLimit);
    }
    if (!body) return;

    std::string answer;
    if (target == "/echo") {
      answer = std::move(*body);
    } else if (target.starts_with("/bytes/")) {
      answer = patternBytes(std::stoul(target.substr(7)), kDownloadSeed);
    } else if (target == "/head") {
      answer = *head;
    } else {
      w.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    w.Send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n");
    w.Send(answer);
    w.CloseWrite();
    w.ReadToEnd(kLimit);  // the client ends its side once it has the answer
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<int> open_;  // connections being served
  std::vector<std::thread> threads_;
  std::vector<std::string> heads_;
  std::size_t stalls_ = 0;
};

// The first executable file `name` in the directories of PATH.
std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A tunnel client as started: its process and the public address it printed.
struct Tunnel {
  std::unique_ptr<ChildProcess> proc;
  std::string url;   // "http://demo-you.localhost:4711"
  std::string host;  // "demo-you.localhost:4711"
};

// What curl reported for one transfer.
struct CurlResult {
  std::optional<int> exit;
  int status = 0;
  std::string head;  // the answer heads as curl saw them (-D)
  std::string body;
  std::string err;
};

// The edge with a fresh token (workspace "you") in a private directory, on free ports; a
// local origin; helpers to start tunnel clients and visit them.
class EdgeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlen-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    tokensPath_ = (dir_ / "tokens").string();
    curl_ = findInPath("curl");
    ASSERT_FALSE(curl_.empty()) << "curl is needed to play the visitor";
    ASSERT_NO_FATAL_FAILURE(addToken(token_));
    ASSERT_NO_FATAL_FAILURE(startEdge(0, 0));
  }
  void TearDown() override {
    tunnels_.clear();
    edge_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The environment of every child: the private directory as home and configuration
  // directory, the sanitizer settings of the test run, and `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e{"HOME=" + dir_.string(), "VORLEN_CONFIG_DIR=" + dir_.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // A new token for workspace "you", by `vorlen-edge token add`; `id` gets its id.
  void addToken(std::string& token, std::string* id = nullptr) {
    ChildProcess add(VORLEN_EDGE_BINARY, {"token", "add", "you", "--tokens", tokensPath_}, env());
    ASSERT_EQ(add.Wait(20s), 0) << add.Err();
    ASSERT_THAT(add.Out(), ::testing::MatchesRegex("vlt_[A-Za-z0-9]+\n"));
    token = add.Out().substr(0, add.Out().size() - 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(add.Err(), m, std::regex(R"(\(id ([0-9a-f]+)\))"))) << add.Err();
    if (id != nullptr) *id = m[1];
  }

  // Starts the edge on the given ports (0: free ones) with `flags` besides, and reads the
  // API's scheme and the ports it bound from its banner.
  void startEdge(std::uint16_t apiPort, std::uint16_t httpPort,
                 const std::vector<std::string>& flags = {}) {
    const std::string apiAddr = "127.0.0.1:" + std::to_string(apiPort);
    const std::string httpAddr = "127.0.0.1:" + std::to_string(httpPort);
    std::vector<std::string> args{"serve",  "--api-addr", apiAddr,    "--http-addr",
                                  httpAddr, "--tokens",   tokensPath_};
    args.insert(args.end(), flags.begin(), flags.end());
    edge_ = std::make_unique<ChildProcess>(VORLEN_EDGE_BINARY, args, env());
    ASSERT_TRUE(edge_->WaitUntil(
        [&] {
          return edge_->Out().find("\n  tokens    " + tokensPath_ + "\n") != std::string::npos;
        },
        20s))
        << edge_->Out() << edge_->Err();
    std::smatch api, visitors;
    const std::string& banner = edge_->Out();
    ASSERT_TRUE(
        std::regex_search(banner, api, std::regex(R"(API +(https?)://127\.0\.0\.1:(\d+) )")))
        << banner;
    ASSERT_TRUE(std::regex_search(banner, visitors,
                                  std::regex(R"(visitors +https?://\*\.localhost:(\d+) )")))
        << banner;
    apiScheme_ = api[1];
    apiPort_ = static_cast<std::uint16_t>(std::stoi(api[2]));
    httpPort_ = static_cast<std::uint16_t>(std::stoi(visitors[1]));
    ASSERT_NE(apiPort_, 0);
    ASSERT_NE(httpPort_, 0);
    if (apiPort != 0) {
      EXPECT_EQ(apiPort_, apiPort);
    }
    if (httpPort != 0) {
      EXPECT_EQ(httpPort_, httpPort);
    }
  }

  // Starts `vorlen tunnel <origin port> flags...` and waits for its public address. The
  // client trusts caPath_ when it is set.
  void startTunnel(Tunnel& t, const std::vector<std::string>& flags) {
    std::vector<std::string> args{"tunnel", std::to_string(origin_.Port())};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<std::string> extra{
        "VORLEN_API=" + apiScheme_ + "://127.0.0.1:" + std::to_string(apiPort_),
        "VORLEN_TOKEN=" + token_};
    if (!caPath_.empty()) extra.push_back("SSL_CERT_FILE=" + caPath_);
    t.proc = std::make_unique<ChildProcess>(VORLEN_BINARY, args, env(extra));
    ASSERT_TRUE(t.proc->WaitForOut("Ctrl+C to stop.\n\n", 20s)) << t.proc->Err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(t.proc->Out(), m,
                                  std::regex("\n  (https?://([a-z0-9-]+\\.localhost:(\\d+)))  ")))
        << t.proc->Out();
    t.url = m[1];
    t.host = m[2];
    EXPECT_EQ(m[3], std::to_string(httpPort_));
  }

  // Runs curl with `args` as given, bounded in time; returns its exit code, or nothing
  // when it had to be killed.
  std::optional<int> runCurl(const std::vector<std::string>& args, std::string* out,
                             std::string* err) {
    std::vector<std::string> all{"-q", "-sS", "--max-time", "60"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess c(curl_, all, env());
    const auto code = c.Wait(90s);
    if (out != nullptr) *out = c.Out();
    if (err != nullptr) *err = c.Err();
    return code;
  }
  // `--resolve` arguments that send a request for host:port ("a-you.localhost:4711") to
  // the edge's visitor listener.
  static std::vector<std::string> resolveArgs(const std::string& hostPort) {
    return {"--resolve", hostPort + ":127.0.0.1"};
  }
  // One transfer of `path` from scheme://hostPort, with curl's `extra` arguments.
  CurlResult curl(const std::string& hostPort, const std::string& path,
                  const std::vector<std::string>& extra = {}, const std::string& scheme = "http") {
    const std::string n = std::to_string(++curlRuns_);
    const auto headPath = dir_ / ("curl-" + n + ".head");
    const auto bodyPath = dir_ / ("curl-" + n + ".body");
    std::vector<std::string> args = resolveArgs(hostPort);
    args.insert(args.end(),
                {"-D", headPath.string(), "-o", bodyPath.string(), "-w", "%{http_code}"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(scheme + "://" + hostPort + path);
    CurlResult r;
    std::string out;
    r.exit = runCurl(args, &out, &r.err);
    r.status = std::atoi(out.c_str());
    r.head = readFile(headPath);
    r.body = readFile(bodyPath);
    std::filesystem::remove(headPath);
    std::filesystem::remove(bodyPath);
    return r;
  }
  // A tunnel slot that lives until the end of the test.
  Tunnel& newTunnel() { return tunnels_.emplace_back(); }
  // A raw visitor connection to the edge's visitor listener.
  std::unique_ptr<Wire> dialVisitor() {
    auto w = Wire::Dial(httpPort_);
    EXPECT_TRUE(w->Connected());
    return w;
  }

  TestOrigin origin_;
  std::filesystem::path dir_;
  std::string tokensPath_, curl_, token_;
  std::string caPath_;  // a CA certificate the tunnel clients trust; empty: the system's
  std::unique_ptr<ChildProcess> edge_;
  std::string apiScheme_;  // "http" or "https", as the edge's banner says
  std::uint16_t apiPort_ = 0, httpPort_ = 0;
  std::deque<Tunnel> tunnels_;  // killed by TearDown; a deque keeps references valid
  int curlRuns_ = 0;
};

TEST_F(EdgeE2ETest, LargeBodiesTravelIntactBothWays) {
  Tunnel& t = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(t, {"--name", "demo"}));
  const std::string upload = patternBytes(kBig, 7);
  const std::string download = patternBytes(kBig, TestOrigin::kDownloadSeed);
  const std::string uploadPath = (dir_ / "upload.bin").string();
  writeFile(uploadPath, upload);

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> curlArgs;
    const std::string& want;
    const char* originFraming;  // the field that frames the body on the way to the origin
  };
  const Case cases[] = {
      {"GET of 10 MiB", "/bytes/" + std::to_string(kBig), {}, download, nullptr},
      {"POST of 10 MiB echoed",
       "/echo",
       {"--data-binary", "@" + uploadPath},
       upload,
       "Content-Length"},
      {"chunked POST of 10 MiB echoed",
       "/echo",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + uploadPath},
       upload,
       "Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlResult r = curl(t.host, c.path, c.curlArgs);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(sameBytes(r.body, c.want));
    if (c.originFraming != nullptr) {
      const std::string head = origin_.Heads().back();
      EXPECT_TRUE(field(head, c.originFraming).has_value()) << head;
    }
  }
}

TEST_F(EdgeE2ETest, OneVisitorConnectionCarriesSeveralRequests) {
  Tunnel& t = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(t, {"--name", "demo"}));

  {
    SCOPED_TRACE("three requests in one write, a body between them");
    auto w = dialVisitor();
    const std::string host = "Host: " + t.host + "\r\n";
    ASSERT_TRUE(w->Send("GET /bytes/1000 HTTP/1.1\r\n" + host + "\r\n" +  //
                        "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\nhello world" +
                        "GET /head HTTP/1.1\r\n" + host + "\r\n"));
    const auto first = w->ReadAnswer(20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200) << first->head;
    EXPECT_TRUE(sameBytes(first->body, patternBytes(1000, TestOrigin::kDownloadSeed)));
    const auto second = w->ReadAnswer(20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200) << second->head;
    EXPECT_EQ(second->body, "hello world");
    const auto third = w->ReadAnswer(20s);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200) << third->head;
    EXPECT_THAT(third->body, ::testing::StartsWith("GET /head HTTP/1.1\r\n"));
    EXPECT_NE(lower(field(third->head, "Connection").value_or("")), "close") << third->head;
  }
  {
    SCOPED_TRACE("curl reuses its connection");
    const std::string uploadPath = (dir_ / "small.txt").string();
    writeFile(uploadPath, "small body");
    const auto resolve = resolveArgs(t.host);
    const std::string w = "%{http_code}:%{num_connects} ";
    const std::string base = "http://" + t.host;
    std::vector<std::string> args;
    for (const auto& [path, data] : std::vector<std::pair<std::string, std::string>>{
             {"/bytes/5000", ""}, {"/echo", "@" + uploadPath}, {"/head", ""}}) {
      if (!args.empty()) args.push_back("--next");
      args.insert(args.end(), resolve.begin(), resolve.end());
      args.insert(args.end(), {"-o", "/dev/null", "-w", w});
      if (!data.empty()) args.insert(args.end(), {"--data-binary", data});
      args.push_back(base + path);
    }
    std::string out, err;
    ASSERT_EQ(runCurl(args, &out, &err), 0) << err;
    EXPECT_EQ(out, "200:1 200:0 200:0 ");
  }
}

TEST_F(EdgeE2ETest, UpgradeBecomesARawTwoWayStream) {
  Tunnel& t = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(t, {"--name", "demo"}));
  auto w = dialVisitor();
  // The first bytes of the new protocol ride in the same write as the request.
  ASSERT_TRUE(w->Send("GET /upgrade HTTP/1.1\r\nHost: " + t.host +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly"));
  const auto answer = w->ReadAnswer(20s);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 101) << answer->head;
  EXPECT_EQ(lower(field(answer->head, "Upgrade").value_or("")), "websocket") << answer->head;
  EXPECT_EQ(lower(field(answer->head, "Connection").value_or("")), "upgrade") << answer->head;
  EXPECT_EQ(w->ReadN(5, 20s), "early");

  const std::string burst = patternBytes(64 * 1024, 11);
  ASSERT_TRUE(w->Send(burst));
  const auto back = w->ReadN(burst.size(), 20s);
  ASSERT_TRUE(back);
  EXPECT_TRUE(sameBytes(*back, burst));
  ASSERT_TRUE(w->Send("last"));
  EXPECT_EQ(w->ReadN(4, 20s), "last");

  // The end of the visitor's side reaches the origin, whose end comes back.
  w->CloseWrite();
  EXPECT_EQ(w->ReadToEnd(20s), "");

  const std::string head = origin_.Heads().back();
  EXPECT_EQ(lower(field(head, "Upgrade").value_or("")), "websocket") << head;
  EXPECT_EQ(lower(field(head, "Connection").value_or("")), "upgrade") << head;
}

TEST_F(EdgeE2ETest, BasicAuthGuardsTheTunnel) {
  Tunnel& t = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(t, {"--name", "locked", "--auth", "user:secret"}));
  struct Case {
    const char* name;
    std::vector<std::string> curlArgs;
    int want;
  };
  const Case cases[] = {
      {"no credentials", {}, 401},
      {"wrong password", {"-u", "user:wrong"}, 401},
      {"wrong user", {"-u", "admin:secret"}, 401},
      {"password as a prefix", {"-u", "user:secre"}, 401},
      {"right credentials", {"-u", "user:secret"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = origin_.Heads().size();
    const CurlResult r = curl(t.host, "/head", c.curlArgs);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.status, c.want) << r.head;
    if (c.want == 401) {
      EXPECT_THAT(field(r.head, "WWW-Authenticate").value_or(""), ::testing::StartsWith("Basic "))
          << r.head;
      EXPECT_EQ(origin_.Heads().size(), seen) << "a refused request reached the origin";
    } else {
      // The edge checked the credentials; they stay away from the local service.
      EXPECT_FALSE(field(r.body, "Authorization")) << r.body;
    }
  }
}

TEST_F(EdgeE2ETest, HostIsRewrittenOrPreservedAndForwardedFieldsAreSet) {
  Tunnel& rewrite = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(rewrite, {"--name", "rw"}));
  Tunnel& preserve = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(preserve, {"--name", "keep", "--host-header", "preserve"}));
  struct Case {
    const char* name;
    const Tunnel& tunnel;
    std::string wantHost;
  };
  const Case cases[] = {
      {"rewrite", rewrite, "localhost:" + std::to_string(origin_.Port())},
      {"preserve", preserve, preserve.host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlResult r = curl(c.tunnel.host, "/head");
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(field(r.body, "Host"), c.wantHost) << r.body;
    EXPECT_EQ(field(r.body, "X-Forwarded-For"), "127.0.0.1") << r.body;
    EXPECT_EQ(field(r.body, "X-Forwarded-Proto"), "http") << r.body;
    EXPECT_EQ(field(r.body, "X-Forwarded-Host"), c.tunnel.host) << r.body;
  }
}

TEST_F(EdgeE2ETest, WithACertificateTheAPISpeaksTLSAndVisitorsDoUnlessTurnedOff) {
  const auto ca = testing::TestCA::Make("vorlen e2e CA");
  // curl checks the tunnel's host against the certificate, the client the API's address.
  const auto server = ca.Issue({"localhost", "secure-you.localhost"}, {"127.0.0.1"});
  caPath_ = (dir_ / "ca.pem").string();
  const std::string certPath = (dir_ / "cert.pem").string(), keyPath = (dir_ / "key.pem").string();
  writeFile(caPath_, ca.CertPEM());
  writeFile(certPath, server.certPEM);
  writeFile(keyPath, server.keyPEM);

  struct Case {
    const char* name;
    std::vector<std::string> flags;  // besides the certificate's
    const char* visitorScheme;       // what the visitor listener speaks
    const char* wrongScheme;         // what it must not serve
  };
  const Case cases[] = {
      {"visitors speak TLS by default", {}, "https", "http"},
      {"visitor TLS off", {"--visitor-tls", "off"}, "http", "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags{"--tls-cert", certPath, "--tls-key", keyPath};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    edge_.reset();
    ASSERT_NO_FATAL_FAILURE(startEdge(0, 0, flags));
    EXPECT_EQ(apiScheme_, "https");
    Tunnel t;  // over TLS to the API, trusting the CA
    ASSERT_NO_FATAL_FAILURE(startTunnel(t, {"--name", "secure"}));
    // Public addresses stay https: a proxy in front ends the visitors' TLS.
    EXPECT_EQ(t.url, "https://" + t.host);

    const CurlResult r = curl(t.host, "/head", {"--cacert", caPath_}, c.visitorScheme);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(field(r.body, "X-Forwarded-Proto"), "https") << r.body;

    const std::size_t seen = origin_.Heads().size();
    const CurlResult wrong = curl(t.host, "/head", {"--cacert", caPath_}, c.wrongScheme);
    EXPECT_NE(wrong.exit, 0) << wrong.status << " " << wrong.head;
    EXPECT_EQ(origin_.Heads().size(), seen) << "a request in the wrong scheme reached the origin";
  }
}

TEST_F(EdgeE2ETest, UnknownHostIs404) {
  Tunnel& t = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(t, {"--name", "demo"}));
  const std::string port = std::to_string(httpPort_);
  for (const std::string host : {"nobody-you.localhost", "demo-other.localhost", "demo.localhost",
                                 "demo-you.localhost.example"}) {
    SCOPED_TRACE(host);
    const CurlResult r = curl(host + ":" + port, "/head");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.status, 404) << r.head;
  }
  EXPECT_TRUE(origin_.Heads().empty());
  // The live tunnel itself answers, so the 404s were about the host.
  EXPECT_EQ(curl(t.host, "/bytes/10").status, 200);
}

TEST_F(EdgeE2ETest, KilledClientFailsItsRequestAndOtherTunnelsServeOn) {
  Tunnel& doomed = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(doomed, {"--name", "doomed"}));
  Tunnel& other = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(other, {"--name", "other"}));

  auto w = dialVisitor();
  ASSERT_TRUE(w->Send("GET /stall HTTP/1.1\r\nHost: " + doomed.host + "\r\n\r\n"));
  ASSERT_TRUE(origin_.WaitForStalls(1, 20s));
  doomed.proc->Signal(SIGKILL);
  EXPECT_EQ(doomed.proc->Wait(10s), 128 + SIGKILL);

  // The edge's answer timeout is minutes; the visitor must hear far sooner.
  const auto answer = w->ReadAnswer(20s);
  ASSERT_TRUE(answer) << "no answer after the client was killed";
  EXPECT_EQ(answer->status, 502) << answer->head;
  EXPECT_EQ(w->ReadToEnd(10s), "");

  // The dropped address is held for its owner: offline, not unknown.
  EXPECT_EQ(curl(doomed.host, "/bytes/10").status, 502);
  const CurlResult r = curl(other.host, "/bytes/100000");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(sameBytes(r.body, patternBytes(100000, TestOrigin::kDownloadSeed)));
}

TEST_F(EdgeE2ETest, SignalStopsTheEdgeAndTheClientReclaimsItsAddressAfterARestart) {
  // A drawn name: after the restart only the client's resume request can bring it back.
  Tunnel& t = newTunnel();
  ASSERT_NO_FATAL_FAILURE(startTunnel(t, {}));
  const std::uint16_t apiPort = apiPort_, httpPort = httpPort_;
  const std::string lost = "vorlen: connection lost, reconnecting\u2026\n";
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // An idle keep-alive visitor connection, closed by the edge as it stops.
    auto w = dialVisitor();
    ASSERT_TRUE(w->Send("GET /bytes/10 HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n"));
    const auto answer = w->ReadAnswer(20s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->head;
    ASSERT_NE(lower(field(answer->head, "Connection").value_or("")), "close");

    const std::size_t lostBefore = count(t.proc->Err(), lost);
    edge_->Signal(sig);
    EXPECT_EQ(w->ReadToEnd(10s), "");
    EXPECT_EQ(edge_->Wait(20s), 0) << edge_->Err();
    EXPECT_EQ(edge_->Err(), "");
    EXPECT_TRUE(t.proc->WaitUntil([&] { return count(t.proc->Err(), lost) > lostBefore; }, 20s))
        << t.proc->Err();

    const std::string reconnected = "  reconnected: " + t.url + "\n";
    const std::size_t reconnectedBefore = count(t.proc->Out(), reconnected);
    ASSERT_NO_FATAL_FAILURE(startEdge(apiPort, httpPort));
    ASSERT_TRUE(t.proc->WaitUntil(
        [&] { return count(t.proc->Out(), reconnected) > reconnectedBefore; }, 30s))
        << t.proc->Out() << t.proc->Err();
    const CurlResult r = curl(t.host, "/bytes/1000");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(sameBytes(r.body, patternBytes(1000, TestOrigin::kDownloadSeed)));
  }
}

TEST_F(EdgeE2ETest, RefusedTokenEndsTheClientWithTheEdgesMessage) {
  std::string removed, removedID;
  ASSERT_NO_FATAL_FAILURE(addToken(removed, &removedID));
  // The edge reads the changed tokens file at the next request.
  ChildProcess remove(VORLEN_EDGE_BINARY, {"token", "remove", removedID, "--tokens", tokensPath_},
                      env());
  ASSERT_EQ(remove.Wait(20s), 0) << remove.Err();

  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"unknown token", "vlt_" + std::string(43, 'x')},
      {"token removed while the edge runs", removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edge's own words for this token, asked for directly.
    auto api = Wire::Dial(apiPort_);
    ASSERT_TRUE(api->Connected());
    ASSERT_TRUE(
        api->Send("GET /tunnel/v1/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                  "Upgrade: vorlen-tunnel/1\r\nAuthorization: Bearer " +
                  c.token + "\r\nX-Vorlen-Tunnel-Port: 3000\r\n\r\n"));
    const auto refusal = api->ReadAnswer(20s);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 401) << refusal->head;
    const auto j = nlohmann::json::parse(refusal->body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string()) << refusal->body;
    const std::string message = j["error"];
    EXPECT_FALSE(message.empty());

    ChildProcess vorlen(VORLEN_BINARY, {"tunnel", std::to_string(origin_.Port())},
                        env({"VORLEN_API=http://127.0.0.1:" + std::to_string(apiPort_),
                             "VORLEN_TOKEN=" + c.token}));
    EXPECT_EQ(vorlen.Wait(20s), 1);
    EXPECT_EQ(vorlen.Err(), "vorlen: " + message + "\n");
    EXPECT_EQ(vorlen.Out(), "");
  }
}

}  // namespace
}  // namespace vorlen
