// An std::ostream over a file descriptor, for the process's standard output and error.
//
// Text collects in a buffer that grows as needed. Whenever the text written so far holds a
// line feed, everything up to the last line feed goes out at once, in one write() loop;
// an explicit flush (std::flush, flush()) sends the rest too. So every line reaches a pipe
// whole and without delay, and text written as one piece before a flush (a log line, a
// message of several lines) is not split across writes by this stream. A failed write
// (a closed pipe, a full disk) drops the buffered text and sets badbit; later output is
// then discarded. The descriptor is not closed.
//
//   FdStream out(STDOUT_FILENO);
//   out << "Saved to " << path << ".\n";   // goes out at the line feed
//   out << "Paste a token: " << std::flush;
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace vorlen {

class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  ~FdStreamBuf() override;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes the first n buffered bytes and removes them. False after a write error.
  bool send(std::size_t n);
  // Sends everything up to the last line feed, if any.
  bool sendLines();

  int fd_;
  std::string buf_;
  bool failed_ = false;
};

class FdStream : public std::ostream {
 public:
  explicit FdStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }
  ~FdStream() override { flush(); }

 private:
  FdStreamBuf buf_;
};

}  // namespace vorlen
