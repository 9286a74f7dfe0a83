// The option-change guard: a snapshot of the watched options taken before an option or
// configuration write, compared when the guard is released, raising the restart requests the
// changes call for. Its release also refreshes the user interface's copy of the options.
#pragma once

#include <string>
#include <vector>

namespace lumavane::ipc {

class OptionChangeGuard {
  public:
    OptionChangeGuard();
    ~OptionChangeGuard();
    OptionChangeGuard(const OptionChangeGuard&) = delete;
    OptionChangeGuard& operator=(const OptionChangeGuard&) = delete;

  private:
    std::string stop_service_;
    std::vector<std::string> rendezvous_servers_;
    std::string audio_input_;
    std::string voice_call_input_;
    std::string allow_websocket_;
    std::string disable_udp_;
    std::string allow_insecure_tls_fallback_;
    std::string api_server_;
};

// The TLS kind cache's reset, called when "allow-insecure-tls-fallback" changes.
using TlsCacheReset = void (*)();
void set_tls_cache_reset(TlsCacheReset reset);

}  // namespace lumavane::ipc
