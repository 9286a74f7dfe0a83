// An allocator for the entry blocks of maps that are made and dropped over and over (the maps
// of every message read): each thread keeps the last block of 1 to 16 KiB given back (freeing
// the one kept before) and hands it out again for the next request it can hold, at most twice
// that request's size.
//
// Such a block is above what the C library's allocator keeps per thread. Requested from it,
// the block would first have it merge the small blocks freed since into larger free chunks
// (the texts of the map dropped before, more of one size than it keeps at hand), which the
// texts of the new map must then be cut from again.
#pragma once

#include <cstddef>
#include <new>

namespace base {

namespace detail {

// Plain data, so it stays readable until the thread itself ends: a map destroyed after the
// thread's own objects (one of static storage on the main thread, or a thread-local made
// before the first block was kept) still gives its block back here, and then it is freed.
struct KeptBlock {
    void* block = nullptr;
    std::size_t size = 0;
    bool closed = false;  // the thread's objects are gone: nothing more is kept
};

inline thread_local constinit KeptBlock kept_block_state{};

// Frees the thread's kept block as the thread's objects are destroyed.
struct KeptBlockRelease {
    ~KeptBlockRelease() {
        ::operator delete(kept_block_state.block);
        kept_block_state = KeptBlock{nullptr, 0, true};
    }
};

inline KeptBlock& kept_block() {
    return kept_block_state;
}

// Called before a block is kept: makes sure the thread frees it as it ends.
inline void release_kept_block_at_exit() {
    static thread_local KeptBlockRelease release;
    (void)release;
}

inline constexpr std::size_t kKeptMin = 1024;
inline constexpr std::size_t kKeptMax = 16 * 1024;

}  // namespace detail

template <class T>
struct BlockCacheAllocator {
    using value_type = T;

    BlockCacheAllocator() = default;
    template <class U>
    BlockCacheAllocator(const BlockCacheAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= detail::kKeptMin && bytes <= detail::kKeptMax) {
            detail::KeptBlock& kept = detail::kept_block();
            if (kept.block && kept.size >= bytes && kept.size / 2 <= bytes) {
                void* p = kept.block;
                kept.block = nullptr;
                return static_cast<T*>(p);
            }
        }
        return static_cast<T*>(::operator new(bytes));
    }

    // A block handed out again may be larger than `n` says: it is kept (or freed) as the
    // smaller size, never used beyond it.
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= detail::kKeptMin && bytes <= detail::kKeptMax) {
            // the latest block is kept, the one it replaces freed
            detail::KeptBlock& kept = detail::kept_block();
            if (kept.closed) {
                ::operator delete(p);
                return;
            }
            detail::release_kept_block_at_exit();
            ::operator delete(kept.block);
            kept.block = p;
            kept.size = bytes;
            return;
        }
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const BlockCacheAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace base
