#include <fmt/format.h>

#include "ipc/auth/ipc_auth.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "zel_common/log.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;

asio::awaitable<void> serve_ipc_connection(IpcConnection conn, std::string postfix) {
    constexpr const char* kTarget = "liblumavane::ipc";
    const bool service = postfix == "_service";
    for (;;) {
        auto next = co_await conn.next();
        if (!next) {
            ZLOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, next.error().message);
            co_return;
        }
        if (!*next) {
            if (service) co_return;
            continue;
        }
        Data data = std::move(**next);
        if (service && !data.sync_config()) {
            ZLOG_WARN(kTarget,
                      "Rejected non-sync data on protected _service IPC channel: postfix={}, "
                      "data_kind={}, "
                      "peer_uid={}",
                      postfix, fmt::format("Discriminant({})", data.index()),
                      ipc_auth::optional_text(peer_uid(conn.native_handle())));
            co_return;
        }
        co_await handle_ipc_message(data, conn);
        // A peer that cannot take its answer is gone: the frames it left unread are not served.
        if (const auto& failed = conn.send_error()) {
            ZLOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, failed->message);
            co_return;
        }
    }
}

}  // namespace lumavane::ipc
