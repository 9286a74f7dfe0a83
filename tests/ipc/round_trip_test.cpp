// Writer to reader over every variant and sub-variant of the catalogue, with the values that
// samples.hpp generates from the codec declarations.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/samples.hpp"

namespace lumavane::ipc {
namespace {

using namespace codec;
using testing::every_message;

TEST(RoundTripTest, EveryVariantAndSubVariantReadsBackEqualInEveryForm) {
    const auto messages = every_message();
    std::set<std::size_t> kinds;
    for (const Data& d : messages) {
        kinds.insert(d.index());
        const std::string text = write_data(d);
        auto back = read_data(text);
        ASSERT_TRUE(back) << text << ": " << back.error().to_string();
        EXPECT_EQ(*back, d) << text;
        EXPECT_EQ(write_data(*back), text);

        // the payload before its tag, at the top level only
        const std::string head = "{\"t\":\"" + std::string(d.name()) + "\"";
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
        if (text.size() > head.size() + 1) {
            const std::string c = text.substr(head.size() + 5, text.size() - head.size() - 6);
            auto swapped = read_data("{\"c\":" + c + ",\"t\":\"" + std::string(d.name()) + "\"}");
            ASSERT_TRUE(swapped) << text << ": " << swapped.error().to_string();
            EXPECT_EQ(*swapped, d) << text;
            auto array = read_data("[\"" + std::string(d.name()) + "\"," + c + "]");
            ASSERT_TRUE(array) << text << ": " << array.error().to_string();
            EXPECT_EQ(*array, d) << text;
        }

        // every object's members in name order: each "c" before its "t" at every depth, so
        // every nested payload is read from its buffered value
        const std::string sorted = nlohmann::json::parse(text).dump();
        auto deep = read_data(sorted);
        ASSERT_TRUE(deep) << sorted << ": " << deep.error().to_string();
        EXPECT_EQ(*deep, d) << sorted;
    }
    EXPECT_EQ(kinds.size(), kDataVariantCount);
    EXPECT_GT(messages.size(), 600u);
}

TEST(RoundTripTest, GeneratedValuesReachEverySubVariant) {
    std::set<std::size_t> fs, keys, mouse, portable, events;
    for (const Data& d : every_message()) {
        if (auto* m = d.get_if<msg::FS>()) fs.insert(m->value.index());
        if (auto* m = d.get_if<msg::Keyboard>())
            std::visit(
                [&](const auto& k) {
                    if constexpr (requires { k.key; }) keys.insert(InputKeyDecl::index(k.key));
                },
                m->value);
        if (auto* m = d.get_if<msg::Mouse>()) mouse.insert(m->value.index());
        if (auto* m = d.get_if<msg::DataPortableService>()) portable.insert(m->value.index());
        if (auto* m = d.get_if<msg::Whiteboard>()) events.insert(m->value.second.index());
    }
    EXPECT_EQ(fs.size(), 18u);
    EXPECT_EQ(keys.size(), 82u);
    EXPECT_EQ(mouse.size(), 8u);
    EXPECT_EQ(portable.size(), 11u);
    EXPECT_EQ(events.size(), 3u);
}

}  // namespace
}  // namespace lumavane::ipc
