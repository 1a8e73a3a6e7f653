/*
 * Each Error is a pointer to one immutable Rep node, and wrapping links a new node to the cause's
 * existing chain instead of copying it. Text, Code and Cause read a single node, while Is walks
 * the whole chain. It also supplies the error category that gives IoErrc values their messages.
 */
#include "platform/error.h"

namespace vorlen {

// An empty code leaves rep_ null, so it tests false just like a default Error.
Error::Error(ErrorCode code) {
  if (code) rep_ = std::make_shared<const Rep>(Rep{code, {}, nullptr, nullptr});
}

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{{}, std::move(text), nullptr, nullptr}));
}

// Only the cause's node is linked, and its text is not folded in. Wrapping an empty Error attaches
// no cause.
Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{{}, std::move(text), nullptr, cause.rep_}));
}

Error Error::Of(std::shared_ptr<const ErrorValue> value) {
  return Error(std::make_shared<const Rep>(Rep{{}, {}, std::move(value), nullptr}));
}

// A typed value takes precedence, then a code, then the node's own text; each factory here fills
// only one of these.
std::string Error::Text() const {
  if (!rep_) return {};
  if (rep_->value) return rep_->value->Text();
  if (rep_->code) return rep_->code.message();
  return rep_->text;
}

ErrorCode Error::Code() const { return rep_ ? rep_->code : ErrorCode(); }

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(ErrorCode code) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // The emptiness check means Is(ErrorCode()) never matches the empty codes of text or value
    // nodes.
    if (r->code && r->code == code) return true;
  }
  return false;
}

namespace {

class IoCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vorlen.io"; }
  // Values outside the enum fall through to the generic message.
  std::string message(int ev) const override {
    switch (static_cast<IoErrc>(ev)) {
      case IoErrc::kEOF:
        return "EOF";
      case IoErrc::kUnexpectedEOF:
        return "unexpected EOF";
      case IoErrc::kClosedPipe:
        return "io: read/write on closed pipe";
      case IoErrc::kCanceled:
        return "context canceled";
    }
    return "unknown I/O error";
  }
};

}  // namespace

// A function-local static, so every IoErrc code refers to the same category object.
const boost::system::error_category& IoCategory() {
  static const IoCategoryImpl category;
  return category;
}

}  // namespace vorlen
