/*
 * Replaces a file by writing a new temporary file, syncing it and renaming it over the target, so
 * that opening the target finds either the old contents or the new. The order carries the
 * guarantee: the data is synced before the rename exposes it, and the parent directory is synced
 * afterwards so that the rename itself lasts. A failure is returned as the step reached plus an
 * errno value.
 */
#include "zel_common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "os/error.hpp"
#include "os/fd.hpp"

namespace zel_common {
namespace {

std::string default_temp_path(const std::string& target, unsigned attempt) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}.tmp.{}.{}.{:016x}", target, ::getpid(), attempt, rng());
}

std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    // A bare file name lies in the current directory; for "/x" the substring would be empty, so
    // the root is returned by hand.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int sync_fd(int fd, bool full) {
#ifdef F_FULLFSYNC
    // If the full flush is refused, plain fsync below still decides the result.
    if (full && ::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
    (void)full;
#endif
    return ::fsync(fd);
}

}  // namespace

std::string AtomicWriteError::describe() const {
    const char* what = "";
    switch (step) {
        case AtomicWriteStep::CreateTemp:
            what = "create temporary file";
            break;
        case AtomicWriteStep::SetMode:
            what = "set file mode";
            break;
        case AtomicWriteStep::Write:
            what = "write file";
            break;
        case AtomicWriteStep::Sync:
            what = "flush file";
            break;
        case AtomicWriteStep::Rename:
            what = "rename file";
            break;
        case AtomicWriteStep::SyncDir:
            what = "flush directory";
            break;
    }
    return fmt::format("failed to {}: {}", what, os::error_message(error_number));
}

AtomicWriteStatus write_file_atomically(const std::string& target, std::string_view bytes,
                                        const AtomicWriteOptions& options) {
    std::string temp;
    os::UniqueFd file;
    for (unsigned attempt = 1;; ++attempt) {
        temp = options.temp_path ? options.temp_path(attempt) : default_temp_path(target, attempt);
        // O_EXCL ensures that the file is newly made here, and 0600 limits it to the owner until
        // the requested mode is set.
        file.reset(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file) break;
        // An existing name (a leftover or a planted link) is skipped; other errors are final.
        if (errno != EEXIST || attempt >= 1000)
            return AtomicWriteError{AtomicWriteStep::CreateTemp, errno};
    }
    // The error arrives by value because the close and unlink here may change errno.
    auto fail = [&](AtomicWriteStep step, int err) {
        file.reset();
        ::unlink(temp.c_str());
        return AtomicWriteError{step, err};
    };
    // Unlike the mode given to open, this one is not reduced by the umask.
    if (::fchmod(file.get(), options.mode) != 0) return fail(AtomicWriteStep::SetMode, errno);
    if (auto written = os::write_all(file.get(), bytes); !written) {
        const auto& e = written.error();
        return fail(AtomicWriteStep::Write, e.wrote_nothing() ? EIO : e.number);
    }
    if (sync_fd(file.get(), options.full_sync) != 0) return fail(AtomicWriteStep::Sync, errno);
    // Closed before the rename so that an error reported by close still leaves the target
    // untouched.
    if (auto closed = file.close(); !closed)
        return fail(AtomicWriteStep::Write, closed.error().number);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(AtomicWriteStep::Rename, errno);
    os::UniqueFd dir(::open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // By now the target holds the new contents and the temporary name is gone, so this error means
    // only that the rename may not survive a crash.
    if (!dir || ::fsync(dir.get()) != 0) return AtomicWriteError{AtomicWriteStep::SyncDir, errno};
    return {};
}

}  // namespace zel_common
