#include "platform/fd_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace vorlen {
namespace {

// Both ends of a descriptor pair, closed at the end of the test.
struct FdPair {
  int r = -1;
  int w = -1;
  ~FdPair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// The next message on a packet socket, or "<none>" when none arrives within a second.
std::string nextPacket(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return "<none>";
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
}

// Makes a write to a pipe without a reader fail with EPIPE instead of ending the process.
struct IgnoreSigpipe {
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old, nullptr); }
  struct sigaction old {};
};

bool nothingPending(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A packet socket keeps the boundaries of each write(), so every packet is one write.
TEST(FdStreamTest, WritesWholeLinesAndFlushesTheRest) {
  FdPair s;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  s.r = sv[0];
  s.w = sv[1];
  FdStream out(s.w);

  out << "Paste a token: ";
  EXPECT_TRUE(nothingPending(s.r)) << "text without a line feed waits for a flush";
  out << std::flush;
  EXPECT_EQ(nextPacket(s.r), "Paste a token: ");

  out << "  09:05:03  "
      << "GET"
      << "    /" << ' ' << 200 << '\n';
  EXPECT_EQ(nextPacket(s.r), "  09:05:03  GET    / 200\n") << "pieces of a line go out together";

  out << "\n  https://x.example  ->  http://localhost:3000\n\n  Ctrl+C to stop.\n\n";
  EXPECT_EQ(nextPacket(s.r),
            "\n  https://x.example  ->  http://localhost:3000\n\n  Ctrl+C to stop.\n\n")
      << "one piece of several lines is one write";

  out << "one\ntw";
  EXPECT_EQ(nextPacket(s.r), "one\n") << "only up to the last line feed";
  out << "o\nthree";
  EXPECT_EQ(nextPacket(s.r), "two\n");
  EXPECT_TRUE(nothingPending(s.r));
  out.flush();
  EXPECT_EQ(nextPacket(s.r), "three");
  EXPECT_TRUE(out.good());
}

TEST(FdStreamTest, LargeTextReachesANonBlockingPipeWhole) {
  FdPair p;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  p.r = fds[0];
  p.w = fds[1];
  ASSERT_EQ(::fcntl(p.w, F_SETFL, ::fcntl(p.w, F_GETFL) | O_NONBLOCK), 0);
  IgnoreSigpipe sigpipe;

  std::string want;
  for (int i = 0; want.size() < (1 << 20); ++i) want += "line " + std::to_string(i) + "\n";

  // The reader gives up after a quiet second and closes its end, so that a stuck writer
  // fails instead of hanging.
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      pollfd pf{p.r, POLLIN, 0};
      if (::poll(&pf, 1, 1000) != 1) break;
      const ssize_t n = ::read(p.r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p.r);
    p.r = -1;
  });
  {
    FdStream out(p.w);
    out << want;
    EXPECT_TRUE(out.good());
  }
  ::close(p.w);
  p.w = -1;
  reader.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(FdStreamTest, FailedWriteSetsBadbit) {
  // Writing to a pipe without a reader fails with EPIPE once SIGPIPE is ignored.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  {
    FdPair p;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    p.r = fds[0];
    p.w = fds[1];
    ::close(p.r);
    p.r = -1;

    FdStream out(p.w);
    out << "first line\n";
    EXPECT_TRUE(out.bad());
    out.clear();
    out << "second line\n" << std::flush;
    EXPECT_TRUE(out.bad()) << "later output is discarded";
  }
}

}  // namespace
}  // namespace vorlen
