/*
 * Returns unused heap memory to the system through glibc's malloc_trim.
 */
#include "os/memory.hpp"

#include <malloc.h>

namespace os {

void release_free_memory() {
    ::malloc_trim(0);
}

}  // namespace os
