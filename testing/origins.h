// Local origins for forwarding tests: small TCP servers on a loopback address (127.0.0.1
// or ::1, port 0) that answer each connection with a handler.
//
//   vorlen::testing::Origin web(ex, Origin::Canned("HTTP/1.1 404 Not Found\r\n\r\n"));
//   opts.LocalHost = "127.0.0.1";
//   opts.Port = web.Port();
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/conn.h"

namespace vorlen::testing {

class Origin {
 public:
  // One accepted connection and what has been read from it.
  struct Peer {
    explicit Peer(TcpConn c) : conn(std::move(c)) {}
    TcpConn conn;
    std::string received;  // every byte read, appended by the handler
  };
  // Handles one accepted connection; the origin closes it when the handler returns.
  using Handler = std::function<asio::awaitable<void>(std::shared_ptr<Peer>)>;

  // Listens on `address` port 0; throws when the address cannot be bound.
  Origin(const asio::any_io_executor& ex, Handler handler, std::string_view address = "127.0.0.1");
  // Closes the listener and every connection still open.
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  std::uint16_t Port() const;
  // Connections accepted so far.
  std::size_t Accepted() const;
  // What each connection received, in order of acceptance; filled in when its handler
  // returns.
  const std::vector<std::string>& Received() const;
  void Close();

  // Reads the request's header block (or up to the peer's end), writes `response`,
  // half-closes, and reads on until the peer ends too.
  static Handler Canned(std::string response);
  // Writes nothing and closes at once.
  static Handler CloseAtOnce();
  // Sends back every byte until the peer half-closes, then half-closes too.
  static Handler Echo();
  // Reads until the peer half-closes, then writes `response` and closes: the answer
  // flows only after the request side has ended.
  static Handler AnswerAfterEOF(std::string response);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorlen::testing
