/*
 * Keeps one optional identifier for the whole process: the setter swaps in a new value, or none,
 * and the getter returns a copy.
 */
#include "os/bundle.hpp"

#include "base/process_store.hpp"

namespace os {
namespace {

constinit base::ProcessStore<std::optional<std::string>> g_identifier;

}  // namespace

std::optional<std::string> main_bundle_identifier() {
    return g_identifier.copy();
}

void set_main_bundle_identifier(std::optional<std::string> identifier) {
    g_identifier.write([&](std::optional<std::string>& id) { id = std::move(identifier); });
}

}  // namespace os
