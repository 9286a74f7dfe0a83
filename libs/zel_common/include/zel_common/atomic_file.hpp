// Atomic replacement of a stored or installed file: the bytes go to a fresh temporary file
// beside the target, which gets its mode, is flushed to stable storage and renamed over the
// target; the directory is flushed after the rename. A crash leaves the old file or the new
// one, never a torn or empty one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zel_common {

// The step of `write_file_atomically` that failed, so callers can report their own texts.
enum class AtomicWriteStep {
    CreateTemp,  // no fresh temporary file could be created beside the target
    SetMode,     // fchmod of the temporary file
    Write,       // writing the bytes
    Sync,        // flushing the temporary file
    Rename,      // moving it over the target
    SyncDir,     // flushing the directory after the rename (the target is already replaced)
};

struct AtomicWriteError {
    AtomicWriteStep step;
    int error_number;  // errno of the failed call
    std::string describe() const;
};

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // Builds the temporary path for attempt 1, 2, ...; a candidate that exists is skipped.
    // By default: "<target>.tmp.<pid>.<attempt>.<random>".
    std::function<std::string(unsigned attempt)> temp_path;
    // Extra flush that a platform offers for full durability (F_FULLFSYNC on macOS); fsync here.
    bool full_sync = false;
};

// Writes `bytes` to `target` atomically. The temporary file is opened with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, so a planted link or file is never followed or reused;
// it is removed again when a step before the rename fails.
using AtomicWriteStatus = base::Expected<void, AtomicWriteError>;
AtomicWriteStatus write_file_atomically(const std::string& target, std::string_view bytes,
                                        const AtomicWriteOptions& options = {});

}  // namespace zel_common
