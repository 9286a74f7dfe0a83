#include "ipc/connection_memory.hpp"

#include <algorithm>

#include "os/memory.hpp"

namespace lumavane::ipc {

namespace {
// Below this many connections at once there is too little to give back to be worth a pass
// over the heap.
constexpr std::size_t kReleaseAfterPeak = 16;
// Nor after a handful: a client that connects again as it closes makes two connections overlap
// all the time, and giving their few pages back would only have the next one fault them in again.
// (A burst that shrank by quarters ends with at least this many, so its last pass still runs.)
constexpr std::size_t kReleaseWhenAllGoneAfter = kReleaseAfterPeak / 4;
}  // namespace

void ConnectionMemory::opened() {
    ++open_;
    peak_ = std::max(peak_, open_);
}

void ConnectionMemory::closed() {
    if (open_ > 0) --open_;
    const bool most_gone = peak_ >= kReleaseAfterPeak && open_ <= peak_ / 4;
    const bool all_gone = open_ == 0 && peak_ >= kReleaseWhenAllGoneAfter;
    if (most_gone || all_gone) {
        os::release_free_memory();
        peak_ = open_;
    }
}

}  // namespace lumavane::ipc
