/*
 * Implements the stream buffer: overflow and xsputn append to buf_ and, once the new text holds a
 * line feed, send everything up to the last one; sync and the destructor send all of it. send
 * retries write() after EINTR and short writes, and waits in poll when the descriptor is
 * non-blocking. On any other error it sets failed_, after which every call drops its text and
 * reports failure.
 */
#include "platform/fd_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlen {

FdStreamBuf::~FdStreamBuf() { send(buf_.size()); }

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (failed_) return traits_type::eof();
  const char c = traits_type::to_char_type(ch);
  buf_ += c;
  if (c == '\n' && !sendLines()) return traits_type::eof();
  return ch;
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (failed_) return 0;
  buf_.append(s, static_cast<std::size_t>(n));
  // Returning 0 makes the ostream set badbit.
  if (std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr && !sendLines()) return 0;
  return n;
}

int FdStreamBuf::sync() { return send(buf_.size()) ? 0 : -1; }

bool FdStreamBuf::sendLines() {
  const std::size_t last = buf_.rfind('\n');
  return last == std::string::npos || send(last + 1);
}

bool FdStreamBuf::send(std::size_t n) {
  if (failed_) return false;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, buf_.data() + done, n - done);
    if (w >= 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor left non-blocking by whoever started us: wait until it takes more.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    failed_ = true;
    buf_.clear();
    return false;
  }
  buf_.erase(0, n);
  return true;
}

}  // namespace vorlen
