/*
 * Queues bytes in one vector: writers add at the back, readers advance head_ at the front, and
 * consumed bytes stay in place until a compaction slides the rest down. Writing in place takes
 * prepare, then commit, before the next prepare.
 */
#include <algorithm>
#include <cstring>

#include "zel_common/bytes_codec.hpp"
#include "zel_common/fatal.hpp"

namespace zel_common {

void ByteBuffer::compact() {
    if (head_ == 0) return;
    std::memmove(buf_.data(), buf_.data() + head_, size());
    buf_.resize(buf_.size() - head_);
    head_ = 0;
}

void ByteBuffer::reserve_extra(std::size_t n) {
    if (spare() >= n) return;
    // The early return above keeps this subtraction from wrapping. With 10 spare, 30 wanted and 20
    // consumed, compacting alone makes the room and nothing is reallocated.
    if (head_ >= n - spare()) {
        compact();
        return;
    }
    compact();
    buf_.reserve(buf_.size() + n);
}

void ByteBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Reclaim the consumed front once it outweighs what is still held.
    if (head_ > 0 && spare() < bytes.size() && head_ >= size()) compact();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void ByteBuffer::append(std::string_view bytes) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::span<std::uint8_t> ByteBuffer::prepare(std::size_t n) {
    if (prepared_ != 0) fatal("zel_common::bytes_codec", "ByteBuffer::prepare called twice");
    if (spare() < n && head_ >= size()) compact();
    std::size_t at = buf_.size();
    buf_.resize(at + n);
    prepared_ = n;
    return {buf_.data() + at, n};
}

void ByteBuffer::commit(std::size_t k) {
    k = std::min(k, prepared_);
    // After prepare(100), commit(30) cuts the 70 unfilled bytes off the back.
    buf_.resize(buf_.size() - (prepared_ - k));
    prepared_ = 0;
}

void ByteBuffer::consume(std::size_t n) {
    n = std::min(n, size());
    head_ += n;
    if (head_ == buf_.size()) clear();
}

Bytes ByteBuffer::take_front(std::size_t n) {
    n = std::min(n, size());
    // The copy must come before consume, which may clear the buffer.
    Bytes out(data(), data() + n);
    consume(n);
    return out;
}

}  // namespace zel_common
