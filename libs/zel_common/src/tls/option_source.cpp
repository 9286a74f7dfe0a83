#include "tls/option_source.hpp"

#include <mutex>
#include <shared_mutex>

#include "zel_common/config/records.hpp"
#include "zel_common/tls/option_source.hpp"

namespace zel_common::tls {
namespace {

std::shared_mutex g_lock;
OptionSource g_source;

}  // namespace

void set_option_source(OptionSource source) {
    std::unique_lock guard(g_lock);
    g_source = std::move(source);
}

std::string option_value(std::string_view key) {
    std::shared_lock guard(g_lock);
    if (g_source) return g_source(key);
    return config::Config::option(key);
}

}  // namespace zel_common::tls
