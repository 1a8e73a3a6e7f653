/*
 * Starts a program with posix_spawn, stdin from /dev/null and stdout and stderr read through
 * pipes, and lets a test wait for text on either stream or for the exit status. Output is gathered
 * only while a wait runs: collect polls both read ends, appends to out_ and err_, and closes each
 * end at its end of file. reap records the status once; from then on Signal and the destructor
 * leave the pid alone.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorlen::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  // The pointers point into v's strings, so v must outlive the spawn; env is copied into envp
  // because data() on a const string yields only const char*.
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child except as the descriptors dup2 installs, which
  // do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    fail("pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  // The child starts with default signal handling and nothing blocked, whatever the test
  // runner left behind.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = env;
  auto argvC = cStrings(argv);
  auto envC = cStrings(envp);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // With the parent's write ends closed above, each read end reaches end of file once the child's
  // copies close.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    // posix_spawn returns its error instead of setting errno, so errno is set here for fail's
    // message.
    errno = rc;
    fail("posix_spawn " + path);
  }
}

ChildProcess::~ChildProcess() {
  // A child never reaped is killed and then waited for with blocking, so it does not outlive the
  // object as a process or a zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void ChildProcess::collect(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  // n is 0 on timeout and negative on a poll error; either way nothing is read this round.
  if (n <= 0) return;
  std::string* sinks[2] = {&out_, &err_};
  int* fdsOwned[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    // A stream already closed has fd -1 and is skipped; POLLHUP and POLLERR also lead to a read,
    // which then returns end of file or the error.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of output: poll ignores negative descriptors from now on.
      ::close(*fdsOwned[i]);
      *fdsOwned[i] = -1;
    }
  }
}

bool ChildProcess::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    if (outFd_ < 0 && errFd_ < 0) return pred();  // nothing more can arrive
    // Each round waits at most 50 ms or until output arrives, so the predicate and deadline are
    // rechecked after every batch; for a 200 ms timeout that is at least four checks.
    collect(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

bool ChildProcess::WaitForOut(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return err_.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::reap(bool block) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A death by signal maps above 128 as a shell does: SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Output first: the pipes close when the process ends (no grandchildren hold them).
  WaitUntil([&] { return outFd_ < 0 && errFd_ < 0; }, timeout);
  // Polls every 5 ms without blocking; past the deadline the child is killed and reaped so it
  // leaves no zombie, and nullopt reports the timeout.
  while (!status_) {
    if (reap(false)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(true);
      return std::nullopt;
    }
    ::usleep(5000);
  }
  return status_;
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so it is no longer signalled.
  if (!status_) ::kill(pid_, sig);
}

}  // namespace vorlen::testing
