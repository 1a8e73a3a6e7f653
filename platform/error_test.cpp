/*
 * Tests for Error: an empty value, or one built from a default ErrorCode, is false with empty
 * text; wrapped errors keep their causes reachable through Is, Cause and As; and each IoErrc has a
 * fixed text.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace vorlen {
namespace {

// A typed error value carrying a status, used to show that As<T> finds it beneath a wrap.
struct Refusal : ErrorValue {
  explicit Refusal(int s) : status(s) {}
  std::string Text() const override { return "refused " + std::to_string(status); }
  int status;
};

TEST(ErrorTest, EmptyIsNoError) {
  EXPECT_FALSE(Error());
  EXPECT_FALSE(Error(ErrorCode()));
  EXPECT_EQ(Error().Text(), "");
  EXPECT_FALSE(Error().Is(IoErrc::kEOF));
}

TEST(ErrorTest, WrapKeepsTheCauseReachable) {
  Error dial = boost::asio::error::connection_refused;
  // Wrap takes its whole text from the caller; the chain shows in the text only because each call
  // pastes in the inner one.
  Error wrapped = Error::Wrap("could not reach api.example: " + dial.Text(), dial);
  Error twice = Error::Wrap("outer: " + wrapped.Text(), wrapped);
  EXPECT_EQ(twice.Text(), "outer: could not reach api.example: Connection refused");
  EXPECT_TRUE(twice.Is(boost::asio::error::connection_refused));
  EXPECT_FALSE(twice.Is(boost::asio::error::timed_out));
  EXPECT_FALSE(twice.Code());  // the wrapper has no code of its own
  // Each Wrap adds one level, so two Cause steps reach the original code.
  EXPECT_EQ(twice.Cause().Cause().Code(), boost::asio::error::connection_refused);
}

TEST(ErrorTest, TypedValuesAreFoundThroughWraps) {
  Error refusal = Error::Of(std::make_shared<Refusal>(401));
  EXPECT_EQ(refusal.Text(), "refused 401");
  Error wrapped = Error::Wrap("attempt: " + refusal.Text(), refusal);
  ASSERT_NE(wrapped.As<Refusal>(), nullptr);
  EXPECT_EQ(wrapped.As<Refusal>()->status, 401);
  EXPECT_EQ(Error::New("plain").As<Refusal>(), nullptr);
}

TEST(ErrorTest, IoCodesHaveTheirFixedTexts) {
  struct Case {
    IoErrc code;
    const char* text;
  } cases[] = {{IoErrc::kEOF, "EOF"},
               {IoErrc::kUnexpectedEOF, "unexpected EOF"},
               {IoErrc::kClosedPipe, "io: read/write on closed pipe"},
               {IoErrc::kCanceled, "context canceled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Error(c.code).Text(), c.text);
    EXPECT_TRUE(Error(c.code).Is(c.code));
  }
}

}  // namespace
}  // namespace vorlen
