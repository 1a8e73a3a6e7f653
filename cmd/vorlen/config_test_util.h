// A sandbox for tests of the configuration file and of login: see ConfigSandbox.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vorlen {

// Sets and restores the environment variables that choose the configuration path, the
// working directory and the umask, and gives each test a fresh temporary directory.
class ConfigSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VORLEN_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    savedCwd_ = std::filesystem::current_path();
    savedUmask_ = ::umask(022);
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vorlen-config-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setEnv("VORLEN_CONFIG_DIR", nullptr);
    setEnv("XDG_CONFIG_HOME", nullptr);
    setEnv("HOME", nullptr);
  }

  void TearDown() override {
    std::filesystem::current_path(savedCwd_);
    ::umask(savedUmask_);
    for (const auto& [name, value] : saved_) setEnv(name.c_str(), value ? value->c_str() : nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Sets a variable, or unsets it for nullptr.
  static void setEnv(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void writeAll(const std::filesystem::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  static unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::filesystem::path savedCwd_;
  mode_t savedUmask_ = 022;
};

}  // namespace vorlen
