// A map from text keys to values, its entries kept in one vector in key order. Against a tree
// of nodes it takes one block for all its entries (beside texts too long to be held inline),
// and keys that come in order, as every map this service writes gives them, are appended after
// a single comparison with the last key. Looking up is a binary search over contiguous entries.
//
// It behaves as a map with a transparent `std::less<>` over its keys: iteration in key order
// (bytes compared as unsigned), one entry per key, lookups by std::string_view. Unlike a tree,
// an insertion or erasure moves the entries after its place and an insertion may move every
// entry: iterators and references last until the map next changes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/block_cache.hpp"

namespace base {

template <class T>
class SortedMap {
  public:
    using key_type = std::string;
    using mapped_type = T;
    using value_type = std::pair<std::string, T>;
    using size_type = std::size_t;
    using Entries = std::vector<value_type, BlockCacheAllocator<value_type>>;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;

    SortedMap() = default;
    // As inserting each entry in turn: of a key given twice, the first value stays.
    SortedMap(std::initializer_list<value_type> entries)
        : SortedMap(entries.begin(), entries.end()) {}
    template <class It>
    SortedMap(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.begin(); }
    const_iterator cend() const { return entries_.end(); }

    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    // Room for `n` entries, so that appending up to there moves none.
    void reserve(size_type n) { entries_.reserve(n); }

    // The first entry whose key is not less than `key`.
    iterator lower_bound(std::string_view key) { return begin() + index_of(key); }
    const_iterator lower_bound(std::string_view key) const { return begin() + index_of(key); }
    iterator find(std::string_view key) {
        const auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    const_iterator find(std::string_view key) const {
        const auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    bool contains(std::string_view key) const { return find(key) != end(); }
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

    T& at(std::string_view key) {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("SortedMap::at: no such key");
        return it->second;
    }
    const T& at(std::string_view key) const {
        const auto it = find(key);
        if (it == end()) throw std::out_of_range("SortedMap::at: no such key");
        return it->second;
    }
    T& operator[](std::string_view key) { return try_emplace(key).first->second; }

    // The entry under `key`, made from `args` when there is none (the map is then unchanged
    // if there is one); true when it was made.
    template <class K, class... Args>
    std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
        const std::string_view k(key);
        std::size_t i = entries_.size();
        if (i != 0 && !key_less(entries_.back().first, k)) {
            i = index_of(k);
            if (entries_[i].first == k) return {begin() + i, false};
        }
        entries_.emplace(begin() + i, std::piecewise_construct,
                         std::forward_as_tuple(std::forward<K>(key)),
                         std::forward_as_tuple(std::forward<Args>(args)...));
        return {begin() + i, true};
    }
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
        auto [it, made] = try_emplace(std::forward<K>(key), std::forward<V>(value));
        if (!made) it->second = std::forward<V>(value);
        return {it, made};
    }
    std::pair<iterator, bool> insert(const value_type& entry) {
        return try_emplace(entry.first, entry.second);
    }
    std::pair<iterator, bool> insert(value_type&& entry) {
        return try_emplace(std::move(entry.first), std::move(entry.second));
    }
    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        return try_emplace(std::forward<K>(key), std::forward<V>(value));
    }

    iterator erase(const_iterator pos) { return entries_.erase(pos); }
    iterator erase(const_iterator first, const_iterator last) {
        return entries_.erase(first, last);
    }
    size_type erase(std::string_view key) {
        const auto it = find(key);
        if (it == end()) return 0;
        entries_.erase(it);
        return 1;
    }

    template <class Pred>
    size_type erase_if(Pred pred) {
        const auto kept = std::remove_if(entries_.begin(), entries_.end(), pred);
        const auto n = static_cast<size_type>(entries_.end() - kept);
        entries_.erase(kept, entries_.end());
        return n;
    }

    bool operator==(const SortedMap&) const = default;

    // Whether key `a` sorts before key `b`: bytes compared as unsigned, eight at a time over
    // their common length, without a library call (keys are short and often share a prefix).
    static bool key_less(std::string_view a, std::string_view b) {
        const std::size_t n = std::min(a.size(), b.size());
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::uint64_t y;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y) {
                if constexpr (std::endian::native == std::endian::little) {
                    x = __builtin_bswap64(x);
                    y = __builtin_bswap64(y);
                }
                return x < y;
            }
        }
        for (; i < n; ++i) {
            const auto x = static_cast<unsigned char>(a[i]);
            const auto y = static_cast<unsigned char>(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }

  private:
    std::size_t index_of(std::string_view key) const {
        return static_cast<std::size_t>(
            std::lower_bound(
                entries_.begin(), entries_.end(), key,
                [](const value_type& e, std::string_view k) { return key_less(e.first, k); }) -
            entries_.begin());
    }

    Entries entries_;
};

// Erases every entry for which `pred(entry)` holds, keeping the others in order; the count
// erased.
template <class T, class Pred>
std::size_t erase_if(SortedMap<T>& map, Pred pred) {
    return map.erase_if(pred);
}

}  // namespace base
