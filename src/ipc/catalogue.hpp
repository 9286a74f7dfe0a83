// Facts of the catalogue that the readers and the writer share.
#pragma once

#include <string_view>

#include "ipc/data.hpp"

namespace lumavane::ipc {

// What a left-out "c" means for a variant.
enum class Left { Unit, Optional, Required };

Left data_variant_left(std::size_t index);

}  // namespace lumavane::ipc
