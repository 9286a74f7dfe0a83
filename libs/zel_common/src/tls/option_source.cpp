/*
 * Keeps one process-wide, replaceable source of TLS options. While it is empty, lookups go to
 * Config::option, so storing an empty source brings back the normal behaviour.
 */
#include "tls/option_source.hpp"

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/tls/option_source.hpp"

namespace zel_common::tls {
namespace {

constinit config::ProcessStore<OptionSource> g_source;

}  // namespace

void set_option_source(OptionSource source) {
    g_source.write([&](OptionSource& s) { s = std::move(source); });
}

std::string option_value(std::string_view key) {
    return g_source.read([&](const OptionSource& source) {
        return source ? source(key) : config::Config::option(key);
    });
}

}  // namespace zel_common::tls
