#include "ipc/connection_memory.hpp"

#include <algorithm>

#include "os/memory.hpp"

namespace lumavane::ipc {

namespace {
// Below this many connections at once there is too little to give back to be worth a pass
// over the heap.
constexpr std::size_t kReleaseAfterPeak = 16;
}  // namespace

void ConnectionMemory::opened() {
    ++open_;
    peak_ = std::max(peak_, open_);
}

void ConnectionMemory::closed() {
    if (open_ > 0) --open_;
    const bool most_gone = peak_ >= kReleaseAfterPeak && open_ <= peak_ / 4;
    const bool all_gone = open_ == 0 && peak_ > 1;
    if (most_gone || all_gone) {
        os::release_free_memory();
        peak_ = open_;
    }
}

}  // namespace lumavane::ipc
