// The tokens file: parsing, lookup in constant time, atomic writes.
#include "tunneledge/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "platform/files.h"

namespace tunneledge {

using vorlen::Error;
using vorlen::ErrorCode;
using vorlen::pathError;

namespace {

constexpr std::size_t kHashHexLength = 64;

constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Random bytes at or above this bound are drawn again, so that `byte % 62` picks every
// character equally often (248 is the largest multiple of 62 that fits a byte).
constexpr unsigned kTokenByteBound = 256 - 256 % kTokenAlphabet.size();

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isLowerHex(c); });
}

// Fills buf from the system's random source. A failing source leaves nothing safe to hand
// out, so the process stops instead of returning something predictable.
void fillRandom(unsigned char* buf, std::size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    std::fputs("vorlen-edge: the system's random source failed\n", stderr);
    std::abort();
  }
}

// The value of an environment variable, or empty when it is unset.
std::string_view getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// Writes data to a new file tmp with mode 0600 (whatever the umask, and whatever mode a
// file left there by an earlier failed write had) and flushes it to disk.
Error writeSynced(const std::string& tmp, std::string_view data) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", tmp, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = pathError("chmod", tmp, errno);
  if (!err) err = vorlen::writeAllTo(fd, tmp, data);
  if (!err && ::fsync(fd) != 0) err = pathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  return err;
}

}  // namespace

bool ValidWorkspace(std::string_view ws) {
  // No hyphen: a tunnel's host label is "<name>-<workspace>", and names may hold hyphens,
  // so the last hyphen must be the one that separates them. At most 22 characters keep the
  // whole label within DNS's 63 (a name of 40, the hyphen, the workspace).
  if (ws.empty() || ws.size() > 22) return false;
  return std::all_of(ws.begin(), ws.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string HashToken(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL installation lacks SHA-256; no hash matches an entry then.
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

std::string TokenID(std::string_view hash) { return std::string(hash.substr(0, kTokenIDLength)); }

std::string NewToken(std::string_view prefix) {
  std::string token(prefix);
  std::array<unsigned char, 64> buf{};
  while (token.size() < prefix.size() + kTokenRandomLength) {
    fillRandom(buf.data(), buf.size());
    for (const unsigned char b : buf) {
      if (b >= kTokenByteBound) continue;
      token += kTokenAlphabet[b % kTokenAlphabet.size()];
      if (token.size() == prefix.size() + kTokenRandomLength) break;
    }
  }
  return token;
}

std::pair<TokenStore, Error> TokenStore::Parse(std::string_view text) {
  TokenStore s;
  std::unordered_map<std::string_view, std::size_t> lineOfHash;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const bool blank =
        std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
    if (blank || line.front() == '#') continue;

    const std::string_view hash = line.substr(0, kHashHexLength);
    const bool wellFormed = line.size() > kHashHexLength + 1 && isLowerHex(hash) &&
                            line[kHashHexLength] == ' ' &&
                            ValidWorkspace(line.substr(kHashHexLength + 1));
    if (!wellFormed) {
      return {TokenStore(),
              Error::New("line " + std::to_string(lineNo) + ": want <sha256-hex> <workspace>")};
    }
    const auto [seen, added] = lineOfHash.emplace(hash, lineNo);
    if (!added) {
      return {TokenStore(), Error::New("line " + std::to_string(lineNo) + ": same token as line " +
                                       std::to_string(seen->second))};
    }
    s.entries_.push_back({std::string(hash), std::string(line.substr(kHashHexLength + 1))});
  }
  return {std::move(s), Error()};
}

std::pair<TokenStore, Error> TokenStore::Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {TokenStore(), Error()};
    return {TokenStore(), pathError("read", path, errno)};
  }
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return {TokenStore(), pathError("read", path, errnum)};
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto [store, err] = Parse(text);
  if (err) return {TokenStore(), Error::Wrap(path + ": " + err.Text(), err)};
  return {std::move(store), Error()};
}

std::optional<TokenEntry> TokenStore::Find(std::string_view token) const {
  const std::string want = HashToken(token);
  if (want.size() != kHashHexLength) return std::nullopt;
  const TokenEntry* match = nullptr;
  for (const TokenEntry& e : entries_) {
    // Every entry is compared, even after a match, and each comparison takes the same time
    // wherever the first differing byte is.
    const bool same = e.Hash.size() == kHashHexLength &&
                      CRYPTO_memcmp(e.Hash.data(), want.data(), kHashHexLength) == 0;
    if (same && match == nullptr) match = &e;
  }
  if (match == nullptr) return std::nullopt;
  return *match;
}

std::optional<std::string> TokenStore::Lookup(std::string_view token) const {
  std::optional<TokenEntry> e = Find(token);
  if (!e) return std::nullopt;
  return std::move(e->Workspace);
}

std::string TokenStore::Encode() const {
  std::string text;
  for (const TokenEntry& e : entries_) text += e.Hash + " " + e.Workspace + "\n";
  return text;
}

void TokenStore::Add(TokenEntry e) { entries_.push_back(std::move(e)); }

std::size_t TokenStore::RemoveByID(std::string_view idPrefix) {
  std::string prefix(idPrefix);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (prefix.size() < kMinTokenIDPrefix || !isLowerHex(prefix)) return 0;
  const auto matches = [&](const TokenEntry& e) { return e.Hash.starts_with(prefix); };
  const auto n = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), matches));
  if (n == 1) entries_.erase(std::find_if(entries_.begin(), entries_.end(), matches));
  return n;
}

Error SaveTokens(const std::string& path, const TokenStore& s) {
  const std::string dir = vorlen::dirName(path);
  if (Error err = vorlen::mkdirAll(dir, 0700)) return err;
  const std::string tmp = path + ".tmp";
  Error err = writeSynced(tmp, s.Encode());
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = pathError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable. The file is already in place, so a directory that
  // cannot be synced (some file systems refuse) is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

std::string DefaultTokensPath() {
  if (const std::string_view p = getEnv("VORLEN_EDGE_TOKENS"); !p.empty()) return std::string(p);
  if (const std::string_view xdg = getEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    return vorlen::joinPath({xdg, "vorlen-edge", "tokens"});
  }
  if (const std::string_view home = getEnv("HOME"); !home.empty()) {
    return vorlen::joinPath({home, ".config", "vorlen-edge", "tokens"});
  }
  return "vorlen-edge/tokens";
}

}  // namespace tunneledge
