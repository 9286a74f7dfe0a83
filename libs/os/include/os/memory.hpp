// The process's heap: giving free memory back to the system.
#pragma once

namespace os {

// Returns the heap's free pages to the system (macOS: the zones' pressure relief); the
// memory stays available to later allocations.
void release_free_memory();

}  // namespace os
