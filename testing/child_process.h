// A child process for tests of the built program: started with a private environment,
// its standard output and error captured through pipes, and every wait bounded.
//
//   ChildProcess vorlen(kVorlenPath, {"tunnel", "3000"}, {"VORLEN_TOKEN=vlt_test"});
//   ASSERT_TRUE(vorlen.WaitForOut("Ctrl+C to stop.", 10s));
//   vorlen.Signal(SIGINT);
//   EXPECT_EQ(vorlen.Wait(5s), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::testing {

class ChildProcess {
 public:
  // Starts `path` with `args` (after the program name) and exactly the environment `env`
  // ("NAME=value" entries); standard input reads from /dev/null. Throws on failure.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env);
  // Kills the process with SIGKILL if it is still running, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects output until pred() holds or the timeout passes; returns pred().
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Until standard output (error) holds `text`.
  bool WaitForOut(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForErr(std::string_view text, std::chrono::milliseconds timeout);
  // Waits for the process to end and collects the rest of its output. Returns its exit
  // code, or 128 + the signal number when a signal ended it; on timeout kills it with
  // SIGKILL and returns nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  pid_t Pid() const { return pid_; }

 private:
  // Reads whatever the pipes hold, waiting at most `timeout` for something to arrive.
  void collect(std::chrono::milliseconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;  // exit code once reaped
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

}  // namespace vorlen::testing
