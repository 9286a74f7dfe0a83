#include "base/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace base {
namespace {

using Alloc = BlockCacheAllocator<char>;

// A block given back is handed out again only for a request it holds and does not exceed
// twice over; the latest one given back is the one kept, by the thread that gave it back.
TEST(BlockCacheTest, HandsBackTheLatestBlockForARequestItHolds) {
    Alloc a;
    char* block = a.allocate(2048);
    std::memset(block, 1, 2048);
    a.deallocate(block, 2048);
    char* larger = a.allocate(2049);
    EXPECT_NE(larger, block) << "too small for the request";
    char* again = a.allocate(1024);
    EXPECT_EQ(again, block);
    std::memset(again, 2, 1024);
    a.deallocate(again, 1024);   // now known as a 1 KiB block
    a.deallocate(larger, 2049);  // replaces it
    EXPECT_EQ(a.allocate(2049), larger);
    a.deallocate(larger, 2049);

    char* big = a.allocate(8192);
    a.deallocate(big, 8192);
    char* half = a.allocate(2048);
    EXPECT_NE(half, big) << "more than twice the request";
    char* tiny = a.allocate(100);
    a.deallocate(tiny, 100);  // below the kept sizes: freed, the kept block stays
    EXPECT_EQ(a.allocate(4096), big);
    a.deallocate(big, 4096);
    a.deallocate(half, 2048);
}

TEST(BlockCacheTest, EachThreadKeepsItsOwnBlock) {
    Alloc a;
    char* block = a.allocate(2048);
    a.deallocate(block, 2048);
    char* elsewhere = nullptr;
    std::thread([&] {
        elsewhere = a.allocate(2048);
        a.deallocate(elsewhere, 2048);  // kept by that thread, freed as it ends
    }).join();
    EXPECT_NE(elsewhere, block);
    char* here = a.allocate(2048);
    EXPECT_EQ(here, block);
    a.deallocate(here, 2048);
}

// A block given back while the thread's objects are being destroyed, after the kept block was
// freed with them: it is freed at once, and the kept one is not freed twice.
TEST(BlockCacheTest, ABlockGivenBackAsTheThreadEndsIsFreed) {
    std::thread([] {
        // made empty before any block is kept, so destroyed after the kept block's release
        static thread_local std::vector<char, Alloc> later;
        Alloc a;
        a.deallocate(a.allocate(4096), 4096);
        later.reserve(1024);  // a block of its own (the kept one is over twice its size)
        EXPECT_EQ(later.capacity(), 1024u);
    }).join();
}

}  // namespace
}  // namespace base
