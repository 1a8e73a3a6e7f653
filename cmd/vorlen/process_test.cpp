// Tests of the built vorlen program, run as a child process with a private environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/vorlen/child_process.h"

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

}  // namespace
}  // namespace vorlen
