#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vorlen {
namespace {

namespace fs = std::filesystem;

}  // namespace

// An error of the file system in the form "OP PATH: text", the text in lower case as our
// other error texts are, with the system code attached.
Error pathError(std::string_view op, std::string_view path, int errnum) {
  const ErrorCode code(errnum, boost::system::system_category());
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::Wrap(std::string(op) + " " + std::string(path) + ": " + text, code);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." may no longer remove an element
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty element, or "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A leading ".." of a relative path stays.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (const std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string dirName(const std::string& path) {
  // A cleaned path has no trailing or repeated separators, so its parent is exactly the
  // text before the last one.
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

Error mkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  if (const fs::file_status st = fs::status(dir, ec); !ec) {
    return fs::is_directory(st) ? Error() : pathError("mkdir", dir, ENOTDIR);
  }
  // The parent without the trailing separators of dir; the root and a single relative
  // element have none to make.
  const fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != parent.root_path()) {
    if (Error err = mkdirAll(parent.string(), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int errnum = errno;
    // Someone else may have made it in the meantime.
    if (fs::is_directory(fs::symlink_status(dir, ec))) return Error();
    return pathError("mkdir", dir, errnum);
  }
  return Error();
}

Error writeAllTo(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// open(2) rather than a file stream: only it creates the file with the given permission
// bits from the start, and O_TRUNC rewrites an existing file where it is.
Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  Error err = writeAllTo(fd, path, data);
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace vorlen
