// The TLS kinds a connection can use, remembered per host.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel_common::tls {

enum class TlsType : std::uint8_t {
    Plain = 0,        // no TLS
    PlatformTls = 1,  // the operating system's TLS client
    BuiltinTls = 2,   // the self-contained TLS implementation we configure ourselves
};

constexpr std::string_view tls_type_name(TlsType kind) {
    switch (kind) {
        case TlsType::Plain:
            return "Plain";
        case TlsType::PlatformTls:
            return "PlatformTls";
        case TlsType::BuiltinTls:
            return "BuiltinTls";
    }
    return "BuiltinTls";
}

}  // namespace zel_common::tls
