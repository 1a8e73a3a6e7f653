// A multiplexed stream seen as a Conn, so that the copy loop, the HTTP readers and
// anything else written against Conn work on streams as on sockets.
//
//   tunnelmux::StreamConn sc(stream);
//   co_await vorlen::Copy(local, sc);   // local -> stream, then frameFin
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "platform/conn.h"
#include "platform/spawn.h"
#include "tunnelmux/mux.h"

namespace tunnelmux {

class StreamConn : public vorlen::Conn {
 public:
  explicit StreamConn(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  asio::any_io_executor Executor() override { return s_->Executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override { return s_->Read(buf); }
  asio::awaitable<void> WaitReadable() override { return s_->WaitReadable(); }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    for (const auto& b : bufs) {
      auto r = co_await s_->Write(b);
      if (r.err) co_return r.err;
    }
    co_return ErrorCode{};
  }
  // Sends frameFin.
  asio::awaitable<ErrorCode> CloseWrite() override { return s_->CloseWrite(); }
  // Ends this side's use of the stream (a reset unless it finished both ways), sent by a
  // task of its own since Close here cannot wait.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    vorlen::Spawn(s_->Executor(), closeStream(s_),
                  [s = s_](const std::exception_ptr& e) { s->FailSession(e); });
  }
  Stream& Get() { return *s_; }

 private:
  static asio::awaitable<void> closeStream(std::shared_ptr<Stream> s) { co_await s->Close(); }

  std::shared_ptr<Stream> s_;
  bool closed_ = false;
};

}  // namespace tunnelmux
