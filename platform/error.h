// Error values that can wrap one another, like Go's error interface.
//
// An `Error` is empty (no error), a plain error code, a text of its own, or a
// text with an attached cause that stays reachable: `Is` looks through the chain for a
// code, `As<T>` for a typed error value.
//
//   Error dial = boost::asio::error::connection_refused;
//   Error e = Error::Wrap("could not reach api.example: " + dial.Text(), dial);
//   e.Is(boost::asio::error::connection_refused);   // true
//   e.Text();                              // "could not reach api.example: Connection refused"
#pragma once

#include <memory>
#include <string>
#include <boost/system/error_code.hpp>

namespace vorlen {

// Asio reports Boost error codes; the whole project uses them.
using ErrorCode = boost::system::error_code;

// Base of errors that carry data and are recognised by type (see Error::As).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;
  // An empty code is no error.
  Error(ErrorCode code);  // NOLINT(google-explicit-constructor): errors convert freely.
  template <class E>
    requires boost::system::is_error_code_enum<E>::value
  Error(E e) : Error(ErrorCode(e)) {}  // NOLINT

  // A new error with its own text and nothing attached.
  static Error New(std::string text);
  // A new error whose whole text is `text`, with `cause` attached.
  static Error Wrap(std::string text, Error cause);
  // An error made of a typed value; its text is value->Text().
  static Error Of(std::shared_ptr<const ErrorValue> value);

  explicit operator bool() const { return rep_ != nullptr; }
  std::string Text() const;
  // The code of this error itself (empty for text and value errors).
  ErrorCode Code() const;
  // The attached cause, or an empty error.
  Error Cause() const;
  // True when this error or one it wraps has the code.
  bool Is(ErrorCode code) const;
  template <class E>
    requires boost::system::is_error_code_enum<E>::value
  bool Is(E e) const {
    return Is(ErrorCode(e));
  }
  // The first value of type T in the chain, or null.
  template <class T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (auto* v = dynamic_cast<const T*>(r->value.get())) return v;
    }
    return nullptr;
  }

 private:
  struct Rep {
    ErrorCode code;
    std::string text;
    std::shared_ptr<const ErrorValue> value;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Errors of byte streams and cancellation that several layers share, with the texts
// users and callers expect ("EOF", "unexpected EOF", ...).
enum class IoErrc {
  kEOF = 1,         // "EOF": the stream ended cleanly
  kUnexpectedEOF,   // "unexpected EOF": the stream ended inside a unit that was being read
  kClosedPipe,      // "io: read/write on closed pipe": use after this side closed
  kCanceled,        // "context canceled": the run's cancellation context was cancelled
};
const boost::system::error_category& IoCategory();
inline ErrorCode make_error_code(IoErrc e) { return {static_cast<int>(e), IoCategory()}; }

}  // namespace vorlen

template <>
struct boost::system::is_error_code_enum<vorlen::IoErrc> : std::true_type {};
