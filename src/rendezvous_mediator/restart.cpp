/*
 * Raises the restart flags one after the other; with both already up, a further request only logs
 * again.
 */
#include "rendezvous_mediator/restart.hpp"

#include "zel_common/log.hpp"

namespace lumavane::rendezvous_mediator {

void request_rendezvous_restart() {
    for (auto& flag : RENDEZVOUS_RESTART_FLAGS) flag.exchange(true, std::memory_order_seq_cst);
    ZLOG_INFO("liblumavane::rendezvous_mediator", "server restart");
}

}  // namespace lumavane::rendezvous_mediator
