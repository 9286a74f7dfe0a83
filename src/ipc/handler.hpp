// The message handler: acts on one admitted IPC message, answering on the connection it came
// from with the same variant.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "ipc/connection.hpp"

namespace lumavane::ipc {

// `data` is the caller's and stays alive until the returned task completes.
boost::asio::awaitable<void> handle_ipc_message(Data& data, IpcConnection& conn);
// `handle_ipc_message` as a plain call, for the messages whose answer needs no wait: false (with
// nothing done) when `data` needs the task; otherwise `data` was answered, and `rest` holds the
// task that sends what the socket did not take at once, if anything is left.
bool answer_now(Data& data, IpcConnection& conn, std::optional<boost::asio::awaitable<void>>& rest);

// "01ab cdef 02..": two lowercase hex digits per byte, a space before every fourth digit.
std::string fingerprint_text(const std::vector<std::uint8_t>& bytes);

// True when the application name is not the product's own.
bool custom_client_active();

// The jobs the handler starts in subsystems of their own (network probes, switch-sides grant
// registration, codec probe). Each defaults to the least that keeps the handler's rows
// complete; the owning modules install the real ones at start.
struct HandlerServices {
    std::function<void(bool was_direct)> start_nat_type_test;
    std::function<void()> spawn_rendezvous_probe_thread;
    // Registers the switch-sides grant of a new request; run as a detached task on the
    // handler's run time.
    std::function<boost::asio::awaitable<void>(std::string switch_code)> register_switch_grant;
    std::function<void()> check_hwcodec_config;
    std::function<std::optional<std::string>()> get_hwcodec_config_json;
    std::function<void(std::string json)> set_hwcodec_config;
};
HandlerServices& handler_services();

}  // namespace lumavane::ipc
