// The NAT type the NAT-type test measures and the configuration stores (as its number).
#pragma once

#include <cstdint>
#include <string_view>

namespace lumavane::common {

enum class NatType : std::int32_t { UNKNOWN_NAT = 0, ASYMMETRIC = 1, SYMMETRIC = 2 };

// The name log lines show: exactly the enumerator's name.
constexpr std::string_view nat_type_name(NatType type) {
    switch (type) {
        case NatType::ASYMMETRIC:
            return "ASYMMETRIC";
        case NatType::SYMMETRIC:
            return "SYMMETRIC";
        case NatType::UNKNOWN_NAT:
            break;
    }
    return "UNKNOWN_NAT";
}

}  // namespace lumavane::common
