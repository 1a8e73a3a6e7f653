// The edge's tokens file: which tunnel tokens are accepted and the workspace each one
// belongs to.
//
// The operator makes tokens with `vorlen-edge token add <workspace>`; a token is printed
// once and only its SHA-256 is kept. The file is UTF-8 text with one token per line,
//
//   # comments and blank lines are ignored
//   3f0a...e1 acme            (64 lower-case hex digits of SHA-256(token), one space, workspace)
//
// and is replaced atomically when it is written. A token's ID, as `token list` shows it, is
// the first 12 hex digits of its hash. No error text here ever contains a token.
//
//   auto [store, err] = TokenStore::Load(DefaultTokensPath());
//   std::string token = NewToken("vlt_");
//   store.Add({HashToken(token), "acme"});
//   err = SaveTokens(DefaultTokensPath(), store);
//   store.Lookup(token);                                  // "acme"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tunneledge {

// Length of a token's ID as `token list` shows it, and the fewest hex digits of a hash
// that RemoveByID takes as an ID.
inline constexpr std::size_t kTokenIDLength = 12;
inline constexpr std::size_t kMinTokenIDPrefix = 8;
// Characters after the prefix in a token made by NewToken.
inline constexpr std::size_t kTokenRandomLength = 40;

// One line of the tokens file.
struct TokenEntry {
  std::string Hash;       // 64 lower-case hex digits of SHA-256(token)
  std::string Workspace;  // see ValidWorkspace
};

// A valid workspace: 1 to 22 characters of [a-z0-9]. It ends the DNS label
// "<name>-<workspace>", so it holds no hyphen (the last hyphen of the label separates the
// two) and a 40-character name still fits in 63 characters.
bool ValidWorkspace(std::string_view ws);

// The lower-case hex SHA-256 of a token: what the file stores.
std::string HashToken(std::string_view token);

// The ID of a token as `token list` shows it: the first kTokenIDLength digits of its hash.
std::string TokenID(std::string_view hash);

// A new random token: prefix followed by kTokenRandomLength characters of [A-Za-z0-9],
// each drawn evenly from the system's random source. The process aborts if that source
// fails, rather than hand out a guessable token.
std::string NewToken(std::string_view prefix);

class TokenStore {
 public:
  // The store held by file text. A line that is neither blank nor a comment must be a hash
  // and a valid workspace separated by one space; the first that is not fails the whole
  // text with "line N: want <sha256-hex> <workspace>". A hash that appears twice fails with
  // "line N: same token as line M", since one token cannot name two workspaces. Lines may
  // end in CR LF.
  static std::pair<TokenStore, vorlen::Error> Parse(std::string_view text);

  // Reads and parses the file at path. A missing file is an empty store without error. An
  // unreadable file (no permission, a directory) is an error "read PATH: reason" with the
  // system code attached; a malformed one "PATH: line N: ...".
  static std::pair<TokenStore, vorlen::Error> Load(const std::string& path);

  // The workspace of a presented token, or nullopt when it is not accepted.
  std::optional<std::string> Lookup(std::string_view token) const;
  // The entry of a presented token, or nullopt. Its hash identifies the token (as the owner
  // of addresses) without keeping the token itself. The token's hash is compared with
  // every entry in constant time, with no early exit, so the time taken does not reveal
  // which entries exist.
  std::optional<TokenEntry> Find(std::string_view token) const;

  const std::vector<TokenEntry>& Entries() const { return entries_; }
  // The file text: one "<hash> <workspace>" line per entry, in order.
  std::string Encode() const;
  // Appends an entry. The caller gives a hash from HashToken and a valid workspace.
  void Add(TokenEntry e);
  // Removes the entry whose hash starts with idPrefix (at least kMinTokenIDPrefix hex
  // digits, either letter case). Returns how many entries matched; nothing is removed
  // unless exactly one did. A prefix that is too short or not hex matches none.
  std::size_t RemoveByID(std::string_view idPrefix);

 private:
  std::vector<TokenEntry> entries_;
};

// Writes the store to path atomically: the text goes to "PATH.tmp" (mode 0600), is flushed
// to disk and renamed over path. Missing parent directories are made with mode 0700. The
// error text names the failing operation and path ("rename /x/tokens.tmp: ...").
vorlen::Error SaveTokens(const std::string& path, const TokenStore& s);

// The tokens file to use: $VORLEN_EDGE_TOKENS if set and non-empty, else
// $XDG_CONFIG_HOME/vorlen-edge/tokens, else $HOME/.config/vorlen-edge/tokens, else the
// relative path "vorlen-edge/tokens". Read from the environment at each call.
std::string DefaultTokensPath();

}  // namespace tunneledge
