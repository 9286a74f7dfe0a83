/*
 * Fills three slots of the handler's services with calls into capsel, so the handler reaches the
 * codec jobs only through these slots.
 */
#include "session_control.hpp"

#include "capsel/hwcodec.hpp"
#include "ipc/handler.hpp"

namespace lumavane {

void install_session_control_services() {
    auto& services = ipc::handler_services();
    services.check_hwcodec_config = [] { capsel::check_hwcodec_config(); };
    services.set_hwcodec_config = [](std::string json) {
        capsel::set_hwcodec_config(std::move(json));
    };
    services.get_hwcodec_config_json = []() -> std::optional<std::string> {
        auto config = capsel::get_hwcodec_config();
        // None means there is no config; a config that cannot be turned into JSON gives an empty
        // string.
        if (!config) return std::nullopt;
        return capsel::hwcodec_config_to_json(*config).value_or(std::string());
    };
}

}  // namespace lumavane
