// A connection that first hands out bytes already read from it (read past the end of an
// HTTP header block, say) and then reads the connection itself. Writes and Close go
// straight to the underlying connection.
//
//   auto conn = std::make_unique<ReplayConn>(std::move(leftover), std::move(raw));
//   session = Session::Client(std::move(conn));   // the leftover bytes are its first input
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/conn.h"

namespace vorlen {

class ReplayConn : public Conn {
 public:
  ReplayConn(std::string replay, std::unique_ptr<Conn> raw)
      : replay_(std::move(replay)), raw_(std::move(raw)) {}

  asio::any_io_executor Executor() override { return raw_->Executor(); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (pos_ < replay_.size() && buf.size() > 0) {
      const std::size_t n = std::min(buf.size(), replay_.size() - pos_);
      std::memcpy(buf.data(), replay_.data() + pos_, n);
      pos_ += n;
      if (pos_ == replay_.size()) {
        replay_ = {};  // release the memory; later reads bypass it
        pos_ = 0;
      }
      co_return IoResult{n, {}};
    }
    co_return co_await raw_->ReadSome(buf);
  }
  asio::awaitable<ErrorCode> Write(std::span<const asio::const_buffer> bufs) override {
    return raw_->Write(bufs);
  }
  asio::awaitable<ErrorCode> CloseWrite() override { return raw_->CloseWrite(); }
  void Close() override { raw_->Close(); }
  Conn& Raw() { return *raw_; }

 private:
  std::string replay_;
  std::size_t pos_ = 0;
  std::unique_ptr<Conn> raw_;
};

}  // namespace vorlen
