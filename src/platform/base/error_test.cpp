/*
 * Wraps an error with a typed detail twice and checks the joined text, the cause chain and the
 * search for the detail.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace kmr::platform {
namespace {

struct Marker final : ErrorDetail {
  int code = 0;
};

TEST(Error, WrapKeepsCauseFindable) {
  auto marker = std::make_shared<Marker>();
  marker->code = 422;
  Error inner("api error 422: missing", marker);
  Error outer = inner.wrap("uploading a.txt").wrap("deploying");
  EXPECT_EQ(outer.message(),
            "deploying: uploading a.txt: api error 422: missing");
  // The wrapped errors stay as they were, each reachable as a cause.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(),
            "uploading a.txt: api error 422: missing");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "api error 422: missing");
  // The detail stays on the innermost error; find reaches it by following two causes.
  EXPECT_EQ(outer.detail(), nullptr);
  const Marker* found = outer.find<Marker>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 422);
  // With no detail along the chain, the search ends in nullptr.
  EXPECT_EQ(Error("plain").find<Marker>(), nullptr);
}

} // namespace
} // namespace kmr::platform
