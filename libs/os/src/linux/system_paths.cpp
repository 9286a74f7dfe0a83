#include "os/system_paths.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace os {
namespace {

struct Root {
    std::shared_mutex lock;
    std::string value;
};

Root& root() {
    static Root* r = [] {
        auto* made = new Root;
        if (const char* env = std::getenv("LUMAVANE_SYSTEM_ROOT"); env && *env) made->value = env;
        while (made->value.size() > 1 && made->value.back() == '/') made->value.pop_back();
        return made;
    }();
    return *r;
}

}  // namespace

std::string system_path(std::string_view mac_path) {
    Root& r = root();
    std::shared_lock guard(r.lock);
    if (r.value.empty()) return std::string(mac_path);
    std::string out = r.value;
    if (mac_path.empty() || mac_path.front() != '/') out += '/';
    out += mac_path;
    return out;
}

std::string system_root() {
    Root& r = root();
    std::shared_lock guard(r.lock);
    return r.value;
}

void set_system_root(std::string value) {
    Root& r = root();
    std::unique_lock guard(r.lock);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    r.value = std::move(value);
}

}  // namespace os
