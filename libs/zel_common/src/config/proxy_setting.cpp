/*
 * Reads and writes the SOCKS5 proxy setting, which can come from forced options, from the Config2
 * record or from default options, in that order of precedence. In the option maps it is spread
 * over three keys, of which "proxy-url" decides whether there is a setting at all. Writing touches
 * only the record, and does nothing while a proxy is forced.
 */
#include "zel_common/config/proxy_setting.hpp"

#include "zel_common/config/config2.hpp"
#include "zel_common/config/options.hpp"

namespace zel_common::config {
namespace {

std::string value_or_empty(const OptionMap& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

}  // namespace

// User name and password are optional and read as "" when missing; without a URL they are ignored.
std::optional<Socks5Server> socks_from_options(const OptionMap& map) {
    auto url = map.find("proxy-url");
    if (url == map.end()) return std::nullopt;
    return Socks5Server{url->second, value_or_empty(map, "proxy-username"),
                        value_or_empty(map, "proxy-password")};
}

// A key that has no default does not match, not even against an empty value.
bool is_default_option_value(std::string_view key, std::string_view value) {
    return DEFAULT_OPTIONS.read([&](const OptionMap& m) {
        auto it = m.find(std::string(key));
        return it != m.end() && it->second == value;
    });
}

std::optional<Socks5Server> Config::socks() {
    // All three computed under the locks, taken in the order every reader of options takes
    // them (CONFIG2_STORE, OVERRIDE_OPTIONS, DEFAULT_OPTIONS; see Config::option).
    return CONFIG2_STORE.read([](const Config2& stored) {
        auto b = stored.socks;
        return OVERRIDE_OPTIONS.read([&](const OptionMap& forced) {
            auto a = socks_from_options(forced);
            return DEFAULT_OPTIONS.read([&](const OptionMap& defaults) {
                auto c = socks_from_options(defaults);
                // The first layer with a setting wins as a whole; fields are not mixed. A forced
                // URL without a user name therefore does not borrow the stored one.
                if (a) return a;
                if (b) return b;
                return c;
            });
        });
    });
}

// An empty optional removes the stored setting, after which a default may apply again.
void Config::put_socks(std::optional<Socks5Server> setting) {
    bool forced =
        OVERRIDE_OPTIONS.read([](const OptionMap& m) { return m.count("proxy-url") > 0; });
    if (forced) return;
    CONFIG2_STORE.write([&](Config2& stored) {
        if (stored.socks) {
            // An equal setting needs no save; a different or empty one goes on to the store below.
            if (setting && *setting == *stored.socks) return;
        } else {
            if (!setting) return;
            // With nothing stored, a setting equal to the default in its three parts is not
            // written, because Config::socks gives it anyway. DEFAULT_OPTIONS is locked inside
            // CONFIG2_STORE, which agrees with the order used for reading.
            bool has_default =
                DEFAULT_OPTIONS.read([](const OptionMap& m) { return m.count("proxy-url") > 0; });
            if (has_default && is_default_option_value("proxy-url", setting->proxy) &&
                is_default_option_value("proxy-username", setting->username) &&
                is_default_option_value("proxy-password", setting->password))
                return;
        }
        stored.socks = std::move(setting);
        Config2::store(stored);
    });
}

}  // namespace zel_common::config
