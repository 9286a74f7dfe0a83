// Facts of the catalogue that the readers and the writer share.
#pragma once

#include <string_view>

#include "ipc/data.hpp"

namespace lumavane::ipc {

// What a left-out "c" means for a variant.
enum class Left { Unit, Optional, Required };

Left data_variant_left(std::size_t index);
// The index of the variant of this exact name, or -1.
int data_variant_from_name(std::string_view name);

}  // namespace lumavane::ipc
