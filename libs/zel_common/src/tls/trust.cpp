/*
 * Holds extra PEM anchors, one text per TLS kind. The enum value is the array index, and setting a
 * kind again replaces its text instead of adding to it.
 */
#include "zel_common/tls/trust.hpp"

#include <array>
#include <string>

#include "zel_common/config/process_store.hpp"

namespace zel_common::tls {
namespace {

constinit config::ProcessStore<std::array<std::string, 3>> g_extra;

}  // namespace

void set_extra_trust_anchors(TlsType kind, std::string pem) {
    g_extra.write([&](auto& extra) { extra[static_cast<std::size_t>(kind)] = std::move(pem); });
}

std::string extra_trust_anchors(TlsType kind) {
    return g_extra.read([&](const auto& extra) { return extra[static_cast<std::size_t>(kind)]; });
}

}  // namespace zel_common::tls
