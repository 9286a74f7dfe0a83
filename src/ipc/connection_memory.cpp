#include "ipc/connection_memory.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <algorithm>
#include <vector>

#include "os/memory.hpp"

namespace lumavane::ipc {

namespace {
// Below this many connections at once there is too little to give back to be worth a pass
// over the heap.
constexpr std::size_t kReleaseAfterPeak = 16;
// Socket states made at a time.
constexpr std::size_t kStateBlock = 64;
}  // namespace

void ConnectionMemory::opened(const boost::asio::any_io_executor& executor) {
    ++open_;
    peak_ = std::max(peak_, open_);
    if (open_ < reserved_) return;
    // Sockets opened and closed at once leave their states, side by side, for the next ones.
    std::vector<boost::asio::local::stream_protocol::socket> block;
    block.reserve(kStateBlock);
    boost::system::error_code ec;
    for (std::size_t i = 0; i < kStateBlock; ++i) {
        block.emplace_back(executor).open(boost::asio::local::stream_protocol(), ec);
        if (ec) break;
    }
    reserved_ += kStateBlock;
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
