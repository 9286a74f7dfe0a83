/*
 * Turns a task's stored exception into one error line by rethrowing and catching it on the spot.
 */
#include "ipc/task_failure.hpp"

#include "zel_common/log.hpp"

namespace lumavane::ipc {

void log_task_failure(std::exception_ptr e, const char* what) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        ZLOG_ERROR("liblumavane::ipc", "{}: {}", what, ex.what());
    } catch (...) {
        // Not a std::exception, so there is no text to add.
        ZLOG_ERROR("liblumavane::ipc", "{}", what);
    }
}

}  // namespace lumavane::ipc
