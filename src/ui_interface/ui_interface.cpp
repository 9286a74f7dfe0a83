/*
 * Serves options from a copy taken on first use. Later option changes stay unseen until a refresh
 * drops the copy and the next read takes a new one.
 */
#include "ui_interface/ui_interface.hpp"

#include <optional>
#include <unordered_map>

#include "zel_common/config/process_store.hpp"
#include "zel_common/config/records.hpp"

namespace lumavane::ui_interface {
namespace {

using OptionsCopy = std::optional<std::unordered_map<std::string, std::string>>;
constinit zel_common::config::ProcessStore<OptionsCopy> UI_OPTIONS_CACHE;

}  // namespace

std::string ui_option(std::string key) {
    return UI_OPTIONS_CACHE.write([&](OptionsCopy& cache) {
        // Tested and filled under one write lock, so concurrent first readers load the options
        // once.
        if (!cache) {
            auto merged = zel_common::config::Config::options();
            cache.emplace(merged.begin(), merged.end());
        }
        auto it = cache->find(key);
        // An unknown key and an option set to empty text look the same to the caller.
        return it == cache->end() ? std::string() : it->second;
    });
}

void refresh_ui_options_cache() {
    UI_OPTIONS_CACHE.write([](OptionsCopy& cache) { cache.reset(); });
}

}  // namespace lumavane::ui_interface
