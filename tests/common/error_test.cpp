// Errors as values: a wrapped error's text, and a result that holds an error.
#include "common/error.h"

#include <gtest/gtest.h>

namespace fleet {
namespace {

TEST(Errors, WrappedErrorPrintsColonBlankAndCause) {
  Error cause("auth failure: not-authorized");
  Error wrapped = Error::wrap(cause);
  EXPECT_TRUE(wrapped);
  EXPECT_TRUE(wrapped.wrapped());
  EXPECT_EQ(wrapped.text(), ": auth failure: not-authorized");
  EXPECT_FALSE(Error{});
  Result<int> bad(Error("nope"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace fleet
