/*
 * Pins how a version text becomes the number that decides which release is newer.
 */
#include <gtest/gtest.h>

#include "common/version_number.hpp"

using lumavane::common::version_to_number;

TEST(VersionToNumber, MatchesTheReleaseTable) {
    // Each part moves the sum up by 1000, the last part counts tenfold, and a suffix is added:
    // 1.5.1 gives (1 * 1000 + 5) * 1000 + 10 = 1005010. A part that does not parse counts as 0.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1.5.0", 1005000},     {"1.5.1", 1005010},  {"1.5.0-1", 1005001},
        {"1.4.9", 1004090},     {"2.0.0", 2000000},  {"1.10.0", 1010000},
        {"1.5", 1050},          {"v1.5.1", 5010},    {"", 0},
        {"+1.+5.0", 1005000},   {"1..0", 1000000},   {"1.5.0-x", 1005000},
        {"1.5.0-2-9", 1005002}, {"1.5.0-", 1005000}, {"7", 70},
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(version_to_number(text), number) << text;
    EXPECT_GT(version_to_number("1.5.1"), version_to_number("1.5.0"));
    EXPECT_LT(version_to_number("1.6"), version_to_number("1.5.0"));
    // wraps instead of trapping on absurd inputs
    (void)version_to_number("9223372036854775807.9223372036854775807.9223372036854775807");
    // A part too large for 64 bits counts as 0 instead of being clipped to the maximum.
    EXPECT_EQ(version_to_number("99999999999999999999"), 0);
}
