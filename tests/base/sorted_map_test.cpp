/*
 * Holds `base::SortedMap` to the behaviour of `std::map` by giving both the same operations and
 * comparing contents and answers. A long randomised run covers inserting, erasing and lookup, and
 * two short tests pin down building from a list with repeated keys and erasing at an iterator.
 * Both containers are flattened to vectors of pairs before comparison, so a difference in order
 * fails as surely as a difference in content.
 */
#include "base/sorted_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Map = base::SortedMap<std::string>;
using Tree = std::map<std::string, std::string, std::less<>>;

std::vector<std::pair<std::string, std::string>> entries(const Map& m) {
    return {m.begin(), m.end()};
}
std::vector<std::pair<std::string, std::string>> entries(const Tree& t) {
    return {t.begin(), t.end()};
}

// Keys that order differently by signed and unsigned bytes, share prefixes longer than eight
// bytes, are prefixes of one another, or are empty.
const std::vector<std::string> kKeys = {
    "",
    "a",
    "ab",
    "b",
    "enable-audio",
    "enable-audio-input",
    "enable-audio-inpuu",
    "enable-keyboard",
    "allow-remote-config-modification",
    "allow-remote-config-modificatioN",
    std::string("\xc3\xa9t\xc3\xa9"),
    std::string("\x7f"),
    std::string("a\0b", 3),
    std::string("a\0c", 3),
    "preset-address-book-name",
    "preset-address-book-tag",
};

// Every operation the users of the option maps make, against a tree of the same keys: after
// each step both hold the same entries in the same order and answer every lookup alike.
TEST(SortedMapTest, BehavesAsATreeMapUnderRandomOperations) {
    // The fixed seed draws the same sequence on each run, so the step number printed by a failure
    // can be reached again.
    std::mt19937 rng(42);
    Map m;
    Tree t;
    auto key = [&] { return kKeys[rng() % kKeys.size()]; };
    for (int step = 0; step < 20000; ++step) {
        const std::string k = key();
        const std::string v = std::to_string(rng() % 1000);
        switch (rng() % 7) {
            case 0: {
                // `try_emplace` leaves an existing value alone, so for a repeated key both sides
                // must give back the older value, not `v`.
                auto [it, made] = m.try_emplace(k, v);
                auto [tit, tmade] = t.try_emplace(k, v);
                ASSERT_EQ(made, tmade);
                ASSERT_EQ(it->second, tit->second);
                break;
            }
            case 1: {
                auto [it, made] = m.insert_or_assign(std::string_view(k), v);
                ASSERT_EQ(made, t.insert_or_assign(k, v).second);
                ASSERT_EQ(it->second, v);
                break;
            }
            case 2:
                ASSERT_EQ(m.erase(std::string_view(k)), t.erase(k));
                break;
            case 3:
                // An absent key starts as an empty string, so this either stores `v` or appends to
                // what is there: "12" and then "7" gives "127".
                m[k] += v;
                t[k] += v;
                break;
            case 4: {
                auto [it, made] = m.emplace(k, v);
                ASSERT_EQ(made, t.emplace(k, v).second);
                // The value is not compared with `v`, since `emplace` on a repeated key keeps the
                // old one.
                ASSERT_EQ(it->first, k);
                break;
            }
            case 5: {
                const std::size_t cut = rng() % 1000;
                auto pick = [&](const auto& e) {
                    // An entry goes when the last digit of its value equals `cut` modulo 7. With a
                    // cut of 9 the remainder is 2, so values ending in 2 or 9 are removed. The
                    // empty test comes first because `back()` needs at least one character.
                    return !e.second.empty() && (e.second.back() - '0') % 7 == int(cut % 7);
                };
                ASSERT_EQ(base::erase_if(m, pick), std::erase_if(t, pick));
                break;
            }
            case 6:
                // Clears about once in 350 steps, which lets the maps fill up in between.
                if (rng() % 50 == 0) {
                    m.clear();
                    t.clear();
                }
                break;
        }
        ASSERT_EQ(entries(m), entries(t)) << "step " << step;
        const std::string probe = key();
        const auto found = m.find(probe);
        ASSERT_EQ(found != m.end(), t.contains(probe));
        if (found != m.end()) {
            ASSERT_EQ(found->second, t.find(probe)->second);
        }
        ASSERT_EQ(m.count(probe), t.count(probe));
        // Both positions become an index: one side subtracts iterators, the other has to walk the
        // tree. A probe past the last key gives the size on both.
        ASSERT_EQ(m.lower_bound(probe) - m.begin(), std::distance(t.begin(), t.lower_bound(probe)));
    }
}

TEST(SortedMapTest, BuiltFromAListKeepsTheFirstValueOfARepeatedKey) {
    const Map m = {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}};
    const Tree t = {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}, {"a", "5"}};
    EXPECT_EQ(entries(m), entries(t));
    EXPECT_EQ(m, (Map{{"a", "2"}, {"b", "1"}, {"c", "4"}}));
    EXPECT_NE(m, (Map{{"a", "2"}, {"b", "1"}}));
    EXPECT_EQ(m.at("c"), "4");
    EXPECT_THROW((void)m.at("d"), std::out_of_range);
}

TEST(SortedMapTest, ErasingAtAnIteratorLeavesTheRestInOrder) {
    Map m = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    auto it = m.erase(m.find("b"));
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->first, "c");
    EXPECT_EQ(entries(m),
              (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", "3"}}));
}

}  // namespace
