// The end of a task that nothing waits for.
#pragma once

#include <exception>

namespace lumavane::ipc {

// Logs an exception that escaped the task as "{what}: {exception}" at ERROR; nothing for none.
void log_task_failure(std::exception_ptr e, const char* what);

}  // namespace lumavane::ipc
