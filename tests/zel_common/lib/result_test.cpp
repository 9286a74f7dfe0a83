/*
 * Checks that adding context to an error puts the new text before its cause, and that a failed
 * result keeps the whole chain and yields the fallback value.
 */
#include "zel_common/result.hpp"

#include <gtest/gtest.h>

namespace zel_common {
namespace {

TEST(ResultTest, ErrorChainShowsOutermostFirst) {
    Error inner("connection refused");
    Error outer = inner.context("Failed to connect");
    EXPECT_EQ(outer.message(), "Failed to connect");
    EXPECT_EQ(outer.full(), "Failed to connect: connection refused");
    Result<int> r = outer;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Failed to connect: connection refused");
    EXPECT_EQ(Result<int>(7).value_or(0), 7);
    EXPECT_EQ(r.value_or(3), 3);
}

}  // namespace
}  // namespace zel_common
