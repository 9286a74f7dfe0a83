#include "ui_interface/ui_interface.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "zel_common/config/records.hpp"

namespace lumavane::ui_interface {
namespace {

std::mutex cache_mutex;
std::optional<std::unordered_map<std::string, std::string>> UI_OPTIONS_CACHE;

}  // namespace

std::string ui_option(std::string key) {
    std::lock_guard lock(cache_mutex);
    if (!UI_OPTIONS_CACHE) {
        auto merged = zel_common::config::Config::options();
        UI_OPTIONS_CACHE.emplace(merged.begin(), merged.end());
    }
    auto it = UI_OPTIONS_CACHE->find(key);
    return it == UI_OPTIONS_CACHE->end() ? std::string() : it->second;
}

void refresh_ui_options_cache() {
    std::lock_guard lock(cache_mutex);
    UI_OPTIONS_CACHE.reset();
}

}  // namespace lumavane::ui_interface
