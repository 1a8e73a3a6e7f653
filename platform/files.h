// File-system helpers shared by both programs: Go-style lexical path cleaning, directories
// made together with their missing ancestors, whole-file reads, and writes that rewrite an
// existing file in place. Errors read "OP PATH: text" with the system code attached.
//
//   std::string path = joinPath({home, ".config", "vorlen", "config.json"});
//   if (Error err = mkdirAll(dirName(path), 0700)) ...   // "mkdir /home/u/x: not a directory"
//   if (Error err = writeFile(path, text, 0600)) ...     // "open /home/u/c: is a directory"
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vorlen {

// Joins path elements with "/", skipping empty ones, and cleans the result lexically:
// repeated separators, "." and ".." are resolved; an empty result is ".". No elements (or
// only empty ones) give "".
std::string joinPath(std::initializer_list<std::string_view> elems);
// Go's path cleaning: the shortest path equal to p by lexical processing alone.
std::string cleanPath(std::string_view p);
// The directory part of a cleaned path: "." when there is none, "/" for the root.
std::string dirName(const std::string& path);

// Creates dir and every missing ancestor with the permission bits `mode` (less the
// umask). Existing directories are left as they are; an existing non-directory on the way
// is an error naming it: "mkdir PATH: not a directory".
Error mkdirAll(const std::string& dir, mode_t mode);
// An error of the file system: "OP PATH: text", the text in lower case, with the system
// code of errnum attached.
Error pathError(std::string_view op, std::string_view path, int errnum);
// Writes data to path: a new file is created with `mode` (less the umask); an existing
// one is truncated and rewritten in place, so it keeps its inode and permissions.
// Writes all of data to the open descriptor fd (the file at path, for errors), going on
// after short writes and interruptions.
Error writeAllTo(int fd, const std::string& path, std::string_view data);
Error writeFile(const std::string& path, std::string_view data, mode_t mode);
// The whole content of a file; nothing when it cannot be opened or read (a directory, say).
std::optional<std::string> readFile(const std::string& path);

}  // namespace vorlen
