/*
 * Holds one current input source per kind and translates key codes through the layout of a source.
 * copy_input_source hands out a numbered snapshot, which the id and layout queries look up and
 * release_input_source drops. A caller takes a copy, gets its layout, passes that to key_translate
 * and releases the copy last. Counters in g_state tell how many translations were asked for, and
 * the size of copies tells how many snapshots are still held.
 */
#include "os/keyboard_layout.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/process_store.hpp"

namespace os {
namespace {

struct State {
    // Indexed by the numeric value of InputSourceKind, which must therefore stay below 3.
    std::array<std::optional<FakeInputSource>, 3> current;
    // Copies handed out, so a source stays valid after the current one changes.
    std::map<InputSourceRef, FakeInputSource> copies;
    // Starts at 1 because 0 is the answer for a kind with no current source.
    std::uint64_t next = 1;
    std::size_t translations = 0;
};

constinit base::ProcessStore<State> g_state;

}  // namespace

InputSourceRef copy_input_source(InputSourceKind kind) {
    return g_state.write([&](State& s) -> InputSourceRef {
        auto& src = s.current[static_cast<std::size_t>(kind)];
        if (!src) return 0;
        InputSourceRef ref = s.next++;
        // Each call stores its own copy, even of the same source, and each reference needs its own
        // release.
        s.copies[ref] = *src;
        return ref;
    });
}

void release_input_source(InputSourceRef source) {
    g_state.write([&](State& s) { s.copies.erase(source); });
}

const KeyboardLayoutData* input_source_layout(InputSourceRef source) {
    return g_state.read([&](const State& s) -> const KeyboardLayoutData* {
        auto it = s.copies.find(source);
        if (it == s.copies.end() || !it->second.layout) return nullptr;
        // Points into the stored copy. Map entries do not move when others come or go, so the
        // pointer holds until this source is released or the state is reset.
        return &*it->second.layout;
    });
}

std::optional<std::string> input_source_id(InputSourceRef source, std::size_t capacity) {
    return g_state.read([&](const State& s) -> std::optional<std::string> {
        auto it = s.copies.find(source);
        if (it == s.copies.end() || it->second.id.empty()) return std::nullopt;
        // An id of 5 bytes needs a capacity of 6; a smaller one yields no value rather than a cut
        // id.
        if (it->second.id.size() + 1 > capacity) return std::nullopt;  // room for the terminator
        return it->second.id;
    });
}

std::uint32_t keyboard_type() {
    return 40;
}  // an ANSI keyboard

std::int32_t key_translate(const KeyboardLayoutData* layout, std::uint16_t code, std::uint16_t,
                           std::uint32_t modifiers, std::uint32_t, std::uint32_t,
                           std::uint32_t* dead_key_state, std::size_t max_length,
                           std::size_t* length, char16_t* text) {
    // Counted before the checks, so calls that fail or produce no text are included.
    g_state.write([](State& s) { ++s.translations; });
    *length = 0;
    if (!layout) return -50;  // paramErr
    if (dead_key_state) *dead_key_state = 0;
    // Only plain keys are translated: with a modifier the call succeeds with a length of 0, just
    // as for a code the layout lacks.
    if (modifiers != 0) return 0;
    auto it = layout->keys.find(code);
    if (it == layout->keys.end()) return 0;
    // Text longer than the caller's buffer is cut to max_length units, and length reports what was
    // written.
    std::size_t n = std::min(max_length, it->second.size());
    std::copy_n(it->second.begin(), n, text);
    *length = n;
    return 0;
}

void set_input_source(InputSourceKind kind, std::optional<FakeInputSource> source) {
    g_state.write([&](State& s) { s.current[static_cast<std::size_t>(kind)] = std::move(source); });
}

KeyboardLayoutData us_layout() {
    static const std::pair<std::uint16_t, char16_t> keys[] = {
        {0, u'a'},  {1, u's'},  {2, u'd'},   {3, u'f'},  {4, u'h'},  {5, u'g'},   {6, u'z'},
        {7, u'x'},  {8, u'c'},  {9, u'v'},   {11, u'b'}, {12, u'q'}, {13, u'w'},  {14, u'e'},
        {15, u'r'}, {16, u'y'}, {17, u't'},  {18, u'1'}, {19, u'2'}, {20, u'3'},  {21, u'4'},
        {22, u'6'}, {23, u'5'}, {24, u'='},  {25, u'9'}, {26, u'7'}, {27, u'-'},  {28, u'8'},
        {29, u'0'}, {30, u']'}, {31, u'o'},  {32, u'u'}, {33, u'['}, {34, u'i'},  {35, u'p'},
        {37, u'l'}, {38, u'j'}, {39, u'\''}, {40, u'k'}, {41, u';'}, {42, u'\\'}, {43, u','},
        {44, u'/'}, {45, u'n'}, {46, u'm'},  {47, u'.'}, {50, u'`'}, {65, u'.'},  {67, u'*'},
        {69, u'+'}, {75, u'/'}, {78, u'-'},  {81, u'='}, {82, u'0'}, {83, u'1'},  {84, u'2'},
        {85, u'3'}, {86, u'4'}, {87, u'5'},  {88, u'6'}, {89, u'7'}, {91, u'8'},  {92, u'9'},
    };
    KeyboardLayoutData d;
    // Each code maps to a string of one unit, so code 12 gives "q". Codes missing from the table,
    // such as 10, translate to nothing.
    for (auto [code, ch] : keys) d.keys[code] = std::u16string(1, ch);
    d.keys[36] = u"\r";
    d.keys[48] = u"\t";
    d.keys[49] = u" ";
    return d;
}

std::size_t key_translations() {
    return g_state.write([&](State& s) -> std::size_t { return s.translations; });
}

std::size_t live_input_sources() {
    return g_state.write([&](State& s) -> std::size_t { return s.copies.size(); });
}

void reset_keyboard_layouts_for_test() {
    g_state.write([&](State& s) {
        for (auto& c : s.current) c.reset();
        // Ends the life of every layout pointer handed out earlier; next runs on, so old
        // references stay unknown.
        s.copies.clear();
        s.translations = 0;
    });
}

}  // namespace os
