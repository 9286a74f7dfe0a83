/*
 * Checks the three shapes of `Expected`: a value or an error, a move-only value taken out by
 * moving, and `void`, which starts as success. Objects are built by implicit conversion from
 * either side, and asking for a side that is not held must throw `std::bad_variant_access`.
 */
#include "base/expected.hpp"

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Failure {
    int code = 0;
};

TEST(ExpectedTest, HoldsTheValueOrTheErrorAndReadsEitherSideOneWay) {
    Expected<std::string, Failure> good = std::string("text");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, "text");
    EXPECT_EQ(good->size(), 4u);
    EXPECT_EQ(good.value_or("other"), "text");
    EXPECT_THROW((void)good.error(), std::bad_variant_access);

    Expected<std::string, Failure> bad = Failure{7};
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 7);
    EXPECT_EQ(bad.value_or("other"), "other");
    EXPECT_THROW((void)bad.value(), std::bad_variant_access);
}

TEST(ExpectedTest, MovesOutAMoveOnlyValueAndTheError) {
    Expected<std::unique_ptr<int>, Failure> held = std::make_unique<int>(5);
    // A `unique_ptr` cannot be copied, so this compiles only while `value()` on an rvalue hands
    // the pointer over by move.
    std::unique_ptr<int> taken = std::move(held).value();
    EXPECT_EQ(*taken, 5);

    Expected<int, std::string> failed = std::string("why");
    std::string why = std::move(failed).error();
    EXPECT_EQ(why, "why");
}

TEST(ExpectedTest, VoidIsSuccessByDefaultOrTheError) {
    Expected<void, Failure> done;
    EXPECT_TRUE(done);
    EXPECT_THROW((void)done.error(), std::bad_variant_access);
    Expected<void, Failure> failed = Failure{3};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 3);
}

}  // namespace
}  // namespace base
