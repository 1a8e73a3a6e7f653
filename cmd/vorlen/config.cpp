// The configuration file: its path, its codec, and loading and saving it.
#include "cmd/vorlen/config.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/files.h"
#include "platform/text.h"

namespace vorlen {
namespace {

// The value of an environment variable, or empty when it is unset.
std::string_view getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// Collects the text members "token" and "api" of a top-level object, in document order
// (a later member of the same name wins), while the parser checks the whole document.
class configReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  config result;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& s) override { return value(&s); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value of a kind other than text leaves the field as it was (objects and arrays
  // never reach here: they only change the depth).
  bool value(const std::string* s) {
    if (depth_ != 1 || !topIsObject_ || s == nullptr) return true;
    if (EqualFold(key_, "token")) result.Token = *s;
    if (EqualFold(key_, "api")) result.API = *s;
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
};

}  // namespace

std::string configPath() {
  if (const std::string_view dir = getEnv("VORLEN_CONFIG_DIR"); !dir.empty()) {
    return joinPath({dir, "config.json"});
  }
  std::string base;
  if (const std::string_view xdg = getEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (const std::string_view home = getEnv("HOME"); !home.empty()) {
    base = joinPath({home, ".config"});
  }
  return joinPath({base, "vorlen", "config.json"});
}

std::string encodeConfig(const config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.Token.empty()) j["token"] = c.Token;
  if (!c.API.empty()) j["api"] = c.API;
  // Bytes that are not valid UTF-8 are written as U+FFFD rather than failing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

config decodeConfig(std::string_view text) {
  configReader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) return {};
  return reader.result;
}

config loadConfig() {
  const std::optional<std::string> text = readFile(configPath());
  if (!text) return {};
  return decodeConfig(*text);
}

Error saveConfig(const config& c) {
  const std::string path = configPath();
  if (Error err = mkdirAll(dirName(path), 0700)) return err;
  return writeFile(path, encodeConfig(c), 0600);
}

}  // namespace vorlen
