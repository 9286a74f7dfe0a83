/*
 * Checks that a lazily built process-wide value is built once however many threads ask first, that
 * a reset makes the next use build it again, and that an initialiser which re-enters its own store
 * ends the process instead of hanging.
 */
#include "base/process_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

std::atomic<int> g_builds{0};

std::string counted_init() {
    ++g_builds;
    return "built";
}

constinit ProcessStore<std::string> g_counted{&counted_init};

TEST(ProcessStoreTest, ManyFirstUsersBuildTheValueOnceAndAResetBuildsItAgain) {
    // The reset precedes the zeroing, so a value left from earlier use cannot hide the one build
    // counted below.
    g_counted.reset_for_test();
    g_builds = 0;
    std::vector<std::thread> users;
    for (int i = 0; i < 8; ++i) users.emplace_back([] { EXPECT_EQ(g_counted.copy(), "built"); });
    for (auto& t : users) t.join();
    EXPECT_EQ(g_builds, 1);

    // A reference taken before the reset stays valid: the old value is set aside, not freed.
    const std::string* before = g_counted.read([](const std::string& v) { return &v; });
    g_counted.write([](std::string& v) { v = "changed"; });
    g_counted.reset_for_test();
    EXPECT_EQ(g_counted.copy(), "built");
    EXPECT_EQ(g_builds, 2);
    EXPECT_EQ(*before, "changed");
}

struct Counter {
    std::atomic<int> hits{0};
};
constinit ProcessObject<Counter> g_object;

TEST(ProcessObjectTest, EveryThreadReachesTheOneObject) {
    std::vector<std::thread> users;
    for (int i = 0; i < 8; ++i) users.emplace_back([] { ++g_object.get().hits; });
    for (auto& t : users) t.join();
    EXPECT_EQ(g_object.get().hits, 8);
}

// Declared ahead because the two need each other: the store takes the function's address, and the
// function's body reads the store.
std::string reentrant_init();
constinit ProcessStore<std::string> g_reentrant{&reentrant_init};
std::string reentrant_init() {
    return g_reentrant.copy() + "!";
}

TEST(ProcessStoreDeathTest, AnInitialiserThatReachesItsOwnStoreEndsTheProcess) {
    EXPECT_DEATH(g_reentrant.copy(), "process store used by its own initialiser");
}

}  // namespace
}  // namespace base
