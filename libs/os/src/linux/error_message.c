/* The system's message for an error number, through the POSIX strerror_r, which fills the
 * caller's buffer and so is safe on any thread. This file is C on purpose: C++ compilers on
 * glibc always define _GNU_SOURCE, which swaps in a GNU variant of another shape. */
#include <stddef.h>
#include <string.h>

int os_error_message_into(int number, char* buffer, size_t size) {
    return strerror_r(number, buffer, size);
}
