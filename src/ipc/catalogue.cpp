/*
 * Expands the shared variant list into two parallel tables, names and meanings of left-out
 * content, both read by the same variant index.
 */
#include "ipc/catalogue.hpp"

namespace lumavane::ipc {

namespace {
constexpr std::string_view kNames[] = {
#define LUMAVANE_X(name, left, type, codec) #name,
    LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
};
static_assert(std::size(kNames) == kDataVariantCount);

constexpr Left kLeft[] = {
#define LUMAVANE_X(name, left, type, codec) Left::left,
    LUMAVANE_IPC_DATA_VARIANTS(LUMAVANE_X)
#undef LUMAVANE_X
};
}  // namespace

std::string_view data_variant_name(std::size_t index) {
    return index < kDataVariantCount ? kNames[index] : std::string_view();
}

// Unlike the name lookup, this needs an index below `kDataVariantCount`.
Left data_variant_left(std::size_t index) {
    return kLeft[index];
}

}  // namespace lumavane::ipc
