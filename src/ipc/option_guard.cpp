/*
 * Copies eight settings at construction and compares them with the stored ones at destruction, so
 * what counts is the writes made in between. Differences lead to at most one rendezvous restart,
 * and separately to an audio service restart or a newly applied voice-call input device. The TLS
 * cache reset sits in an atomic function pointer, so set_tls_cache_reset may replace it while
 * guards are in use.
 */
#include "ipc/option_guard.hpp"

#include <atomic>

#include "rendezvous_mediator/restart.hpp"
#include "server/audio_service/audio_service.hpp"
#include "ui_interface/ui_interface.hpp"
#include "zel_common/config/options.hpp"
#include "zel_common/config/password.hpp"
#include "zel_common/config/rendezvous_server.hpp"
#include "zel_common/tls/tls_cache.hpp"

namespace lumavane::ipc {

using zel_common::config::Config;

namespace {
std::atomic<TlsCacheReset> g_tls_reset{&zel_common::tls::reset_tls_type_cache};
}

void set_tls_cache_reset(TlsCacheReset reset) {
    g_tls_reset.store(reset);
}

OptionChangeGuard::OptionChangeGuard()
    : stop_service_(Config::option("stop-service")),
      rendezvous_servers_(zel_common::config::Config::rendezvous_servers()),
      audio_input_(Config::option("audio-input")),
      voice_call_input_(Config::option("voice-call-input")),
      allow_websocket_(Config::option("allow-websocket")),
      disable_udp_(Config::option("disable-udp")),
      allow_insecure_tls_fallback_(Config::option("allow-insecure-tls-fallback")),
      api_server_(Config::option("api-server")) {}

OptionChangeGuard::~OptionChangeGuard() {
    // The API server address and its kin are read from the copy the user interface keeps.
    ui_interface::refresh_ui_options_cache();
    bool restart = false;
    if (Config::option("allow-insecure-tls-fallback") != allow_insecure_tls_fallback_) {
        // The reset comes before the restart request, so that connections made afterwards do not
        // go by TLS kinds cached under the old setting. A null pointer skips it.
        if (auto reset = g_tls_reset.load()) reset();
        restart = true;
    } else {
        // These are compared only while the fallback setting is unchanged, since its change
        // already calls for the restart.
        restart = Config::option("stop-service") != stop_service_ ||
                  zel_common::config::Config::rendezvous_servers() != rendezvous_servers_ ||
                  Config::option("allow-websocket") != allow_websocket_ ||
                  Config::option("disable-udp") != disable_udp_ ||
                  Config::option("api-server") != api_server_;
    }
    if (restart) rendezvous_mediator::request_rendezvous_restart();
    if (Config::option("audio-input") != audio_input_)
        server::audio_service::restart_audio_service();
    if (Config::option("voice-call-input") != voice_call_input_) {
        server::audio_service::put_voice_call_input_device(Config::option("voice-call-input"),
                                                           true);
    }
}

}  // namespace lumavane::ipc
