// The handler's rows answered from the session tables, the switch-sides request and its grant
// look-up, and the close request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "ipc/close_request.hpp"
#include "ipc/handler.hpp"
#include "ipc/handler_rows.hpp"
#include "ipc/task_failure.hpp"
#include "rendezvous_mediator/restart.hpp"
#include "server/connection/session_tables.hpp"

namespace lumavane::ipc {

namespace asio = boost::asio;
namespace sc = server::connection;

namespace {

// Runs the grant registration as a task of its own on `executor`; nothing waits for it.
void spawn_switch_grant_registration(asio::any_io_executor executor, std::string switch_code) {
    // Without an installed service the request is still stored and answered, just not registered.
    auto& registration = handler_services().register_switch_grant;
    if (!registration) return;
    // As nothing awaits this task, an exception it ends with would reach no caller; the completion
    // callback receives it instead, as a null pointer when the task ended normally.
    asio::co_spawn(executor, registration(std::move(switch_code)), [](std::exception_ptr e) {
        log_task_failure(e, "switch grant registration failed");
    });
}

// The request is stored under its new id before the registration starts and before the reply goes
// out, so whoever learns the id can already look it up.
asio::awaitable<void> handle_switch_sides_request(msg::SwitchSidesRequest& m, IpcConnection& conn) {
    const auto uuid = sc::new_uuid();
    sc::insert_switch_sides_request(std::move(m.value), uuid);
    spawn_switch_grant_registration(co_await asio::this_coro::executor, sc::uuid_to_string(uuid));
    LUMAVANE_REPLY(conn, Data(msg::SwitchSidesRequest{sc::uuid_to_string(uuid)}));
}

asio::awaitable<void> handle_switch_sides_uuid(msg::SwitchSidesUuid& m, IpcConnection& conn) {
    // The test is for presence, so a flag that holds false counts as a result too; without it, an
    // answer sent back here would be answered again.
    if (m.value.flag) co_return;  // a result: not a question
    const auto action = m.value.action == SwitchSidesUuidAction::Consume
                            ? sc::SwitchSidesAction::Consume
                            : sc::SwitchSidesAction::Check;
    // The look-up can come back without a verdict. That becomes false, so the reply carries a flag
    // in both cases and the asker cannot tell them apart.
    m.value.flag =
        sc::switch_sides_uuid_lookup(sc::parse_uuid(m.value.first), action, m.value.second)
            .value_or(false);
    // The question itself, its flag now filled in, is moved into the reply; the caller's message
    // must not be read for its content afterwards.
    LUMAVANE_REPLY(conn, Data(std::move(m)));
}

}  // namespace

// handle_ipc_message asks this first. A kind listed here without a case in handle_session_rows
// would be dropped unanswered, and a case there without an entry here would not be reached through
// that path.
bool is_session_row(DataKind kind) {
    switch (kind) {
        case DataKind::ClickTime:
        case DataKind::MouseMoveTime:
        case DataKind::Close:
        case DataKind::Deployed:
        case DataKind::SwitchSidesRequest:
        case DataKind::SwitchSidesUuid:
        case DataKind::VideoConnCount:
        case DataKind::ControllingSessionCount:
        case DataKind::HasNoActiveConns:
        case DataKind::ControlPermissionsRemoteModify:
            return true;
        default:
            return false;
    }
}

asio::awaitable<void> handle_session_rows(Data& data, IpcConnection& conn) {
    switch (data.kind()) {
        case DataKind::ClickTime:
            LUMAVANE_REPLY(conn, Data(msg::ClickTime{sc::LAST_CLICK_TIME.load()}));
            break;
        case DataKind::MouseMoveTime:
            LUMAVANE_REPLY(conn, Data(msg::MouseMoveTime{sc::LAST_MOUSE_MOVE_TIME.load()}));
            break;
        case DataKind::Close:
            co_await handle_close_request();
            break;
        case DataKind::Deployed:
            // The flag is lowered before the restart is requested, so that whatever the request
            // sets going finds it already cleared.
            rendezvous_mediator::RENDEZVOUS_DEPLOY_FLAG.store(false);
            rendezvous_mediator::request_rendezvous_restart();
            break;
        case DataKind::SwitchSidesRequest:
            co_await handle_switch_sides_request(*data.get_if<msg::SwitchSidesRequest>(), conn);
            break;
        case DataKind::SwitchSidesUuid:
            co_await handle_switch_sides_uuid(*data.get_if<msg::SwitchSidesUuid>(), conn);
            break;
        case DataKind::VideoConnCount:
            // A message that carries a count is passed over, as is a HasNoActiveConns with a
            // value. The click time, mouse move time and control permission kinds are answered
            // whatever they carry.
            if (!data.get_if<msg::VideoConnCount>()->value)
                LUMAVANE_REPLY(conn, Data(msg::VideoConnCount{sc::video_conn_count()}));
            break;
        case DataKind::ControllingSessionCount:
            // The number sent replaces the stored count rather than adding to it, and no reply
            // follows.
            sc::CONTROLLING_SESSION_COUNT.store(data.get_if<msg::ControllingSessionCount>()->value);
            break;
        case DataKind::HasNoActiveConns:
            if (!data.get_if<msg::HasNoActiveConns>()->value)
                LUMAVANE_REPLY(conn, Data(msg::HasNoActiveConns{sc::has_no_active_conns()}));
            break;
        case DataKind::ControlPermissionsRemoteModify:
            LUMAVANE_REPLY(
                conn,
                Data(msg::ControlPermissionsRemoteModify{sc::control_permissions_remote_modify()}));
            break;
        default:
            break;
    }
}

}  // namespace lumavane::ipc
