// Tests of the built vorlen program, run as a child process with a private environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/fake_service.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// A private configuration directory and environment for one run of the program.
class VorlenProcessTest : public ::testing::Test {
 protected:
  VorlenProcessTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlen-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~VorlenProcessTest() override { std::filesystem::remove_all(dir_); }

  // The environment of the child: the private directory as home and configuration
  // directory, the sanitizer settings of the test run, and `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> e{"HOME=" + dir_.string(), "VORLEN_CONFIG_DIR=" + dir_.string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  std::filesystem::path dir_;
};

TEST_F(VorlenProcessTest, NoTokenAnywhereEndsWith1AtOnce) {
  ChildProcess vorlen(VORLEN_BINARY, {"tunnel", "3000"}, env({"VORLEN_API=http://127.0.0.1:9"}));
  EXPECT_EQ(vorlen.Wait(10s), 1);
  EXPECT_EQ(vorlen.Err(), "vorlen: no tunnel token: run `vorlen login` or set VORLEN_TOKEN\n");
  EXPECT_EQ(vorlen.Out(), "");
}

// A small blocking HTTP server on 127.0.0.1 for the child's forwarded requests: every
// connection gets `response` once its request's header block is in, then is closed.
class LocalWebServer {
 public:
  explicit LocalWebServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("local web server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalWebServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept loop
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One visitor request through the fake service's visitor listener; returns the whole
// answer (empty on failure).
std::string visit(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: demo-ws.vorlen.app\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[1024];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

const char kPublicURL[] = "https://demo-ws.vorlen.app";  // the fake service's default

// The child against a fake service on its own thread, with a local web server to forward
// to and the visitor listener open.
class ServedProcessTest : public VorlenProcessTest {
 protected:
  ChildProcess start() {
    return ChildProcess(VORLEN_BINARY,
                        {"tunnel", std::to_string(web.Port()), "--host", "127.0.0.1"},
                        env({"VORLEN_API=" + api.Service().URL(), "VORLEN_TOKEN=vlt_test"}));
  }
  std::string banner() const {
    return std::string("\n  ") + kPublicURL +
           "  \u2192  http://127.0.0.1:" + std::to_string(web.Port()) + "\n\n  Ctrl+C to stop.\n\n";
  }

  LocalWebServer web{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"};
  testing::FakeServiceThread api{{}, /*visitors=*/true};
};

TEST_F(ServedProcessTest, ServesLogsEachRequestAndStopsCleanlyOnASignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ChildProcess vorlen = start();
    ASSERT_TRUE(vorlen.WaitForOut("Ctrl+C to stop.\n\n", 10s)) << vorlen.Err();
    EXPECT_EQ(vorlen.Out(), banner());

    EXPECT_THAT(visit(api.Service().VisitorPort(), "/hello?x=1"),
                ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    // The log line arrives in one write, so once its path is in, all of it is.
    ASSERT_TRUE(vorlen.WaitForOut("/hello?x=1", 10s)) << vorlen.Out();
    const std::string logged = vorlen.Out().substr(banner().size());
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(R"(  \d\d:\d\d:\d\d  GET    /hello\?x=1  200  \d+m?s\n)")))
        << logged;

    vorlen.Signal(sig);
    EXPECT_EQ(vorlen.Wait(10s), 0);
    EXPECT_EQ(vorlen.Out(), banner() + logged + "\n  Tunnel closed.\n");
    EXPECT_EQ(vorlen.Err(), "");
  }
}

TEST_F(ServedProcessTest, LostConnectionReconnectsWithResumeUntilARefusalEndsIt) {
  api.Service().Script(testing::Reply::Upgrade());
  api.Service().Script(testing::Reply::Upgrade());
  api.Service().Script(
      testing::Reply::Refuse(401, "Unauthorized", R"({"error":"this token was revoked"})"));
  ChildProcess vorlen = start();
  ASSERT_TRUE(vorlen.WaitForOut("Ctrl+C to stop.\n\n", 10s)) << vorlen.Err();

  api.Run([&] { api.Service().DropConnection(); });
  ASSERT_TRUE(vorlen.WaitForOut("  reconnected: ", 10s)) << vorlen.Err();
  ASSERT_TRUE(vorlen.WaitForOut("\n  reconnected: https://demo-ws.vorlen.app\n", 1s));
  EXPECT_EQ(vorlen.Err(), "vorlen: connection lost, reconnecting\u2026\n");

  api.Run([&] { api.Service().DropConnection(); });
  EXPECT_EQ(vorlen.Wait(10s), 1);
  EXPECT_EQ(vorlen.Out(), banner() + "  reconnected: " + kPublicURL + "\n");
  EXPECT_EQ(vorlen.Err(),
            "vorlen: connection lost, reconnecting\u2026\n"
            "vorlen: connection lost, reconnecting\u2026\n"
            "vorlen: this token was revoked\n");

  const auto requests = api.Service().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].Has("X-Vorlen-Tunnel-Resume"));
  EXPECT_EQ(requests[1].Get("X-Vorlen-Tunnel-Resume"), kPublicURL);
  EXPECT_EQ(requests[2].Get("X-Vorlen-Tunnel-Resume"), kPublicURL);
}

TEST_F(ServedProcessTest, InterruptDuringTheBackoffWaitEndsAtOnceWithoutTheClosingLine) {
  // Refused once; the retry after the one-second wait would succeed and print the banner.
  api.Service().Script(
      testing::Reply::Refuse(503, "Service Unavailable", R"({"error":"try again later"})"));
  ChildProcess vorlen = start();
  ASSERT_TRUE(vorlen.WaitForErr("retrying in 1s\n", 10s)) << vorlen.Err();
  vorlen.Signal(SIGINT);
  EXPECT_EQ(vorlen.Wait(10s), 0);
  EXPECT_EQ(vorlen.Err(), "vorlen: try again later \u2014 retrying in 1s\n");
  EXPECT_EQ(vorlen.Out(), "");
  EXPECT_EQ(api.Service().Requests().size(), 1u);
}

// `vorlen login` with its standard streams on a terminal, driven through the terminal's
// controlling side as a person at the keyboard would.
class TerminalLoginTest : public VorlenProcessTest {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    const int terminal = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::vector<std::string> envText = env({});
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setsid();
      ::dup2(terminal, 0);
      ::dup2(terminal, 1);
      ::dup2(terminal, 2);
      char arg0[] = "vorlen", arg1[] = "login";
      char* argv[] = {arg0, arg1, nullptr};
      ::execve(VORLEN_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(terminal);
  }
  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads what the terminal shows until it holds `text`, for at most 10 s.
  bool waitForScreen(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return screen_.find(text) != std::string::npos;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The exit status of the child, waiting at most 10 s.
  int waitStatus() {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "vorlen login did not end";
    return -1;
  }
  // Whether the terminal stops echoing within 5 s (the prompt may show just before).
  bool echoTurnsOff() const {
    for (int i = 0; i < 500 && terminalEchoes(); ++i) std::this_thread::sleep_for(10ms);
    return !terminalEchoes();
  }
  bool terminalEchoes() const {
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

TEST_F(TerminalLoginTest, PastedTokenIsNotEchoedAndTheTerminalIsRestored) {
  ASSERT_TRUE(waitForScreen("): ")) << screen_;
  ASSERT_TRUE(echoTurnsOff()) << "echo should be off while the prompt waits";
  const std::string line = "vlt_pasted_secret\n";
  ASSERT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(waitForScreen("to start.")) << screen_;
  const int status = waitStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(screen_.find("vlt_pasted_secret"), std::string::npos) << screen_;
  EXPECT_THAT(screen_, ::testing::HasSubstr("): \r\nSaved to "));  // the line feed still shows
  EXPECT_TRUE(terminalEchoes());
}

TEST_F(TerminalLoginTest, InterruptAtThePromptRestoresEcho) {
  ASSERT_TRUE(waitForScreen("): ")) << screen_;
  ASSERT_TRUE(echoTurnsOff());
  ::kill(pid_, SIGINT);
  const int status = waitStatus();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(terminalEchoes());
}

}  // namespace
}  // namespace vorlen
