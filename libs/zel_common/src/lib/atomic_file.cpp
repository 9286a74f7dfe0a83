#include "zel_common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace zel_common {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

std::string default_temp_path(const std::string& target, unsigned attempt) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}.tmp.{}.{}.{:016x}", target, ::getpid(), attempt, rng());
}

std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int sync_fd(int fd, bool full) {
#ifdef F_FULLFSYNC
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
        case AtomicWriteStep::CreateTemp: what = "create temporary file"; break;
        case AtomicWriteStep::SetMode: what = "set file mode"; break;
        case AtomicWriteStep::Write: what = "write file"; break;
        case AtomicWriteStep::Sync: what = "flush file"; break;
        case AtomicWriteStep::Rename: what = "rename file"; break;
        case AtomicWriteStep::SyncDir: what = "flush directory"; break;
    }
    return fmt::format("failed to {}: {}", what, std::strerror(error_number));
}

std::optional<AtomicWriteError> write_file_atomically(const std::string& target, std::string_view bytes,
                                                      const AtomicWriteOptions& options) {
    std::string temp;
    Fd file;
    for (unsigned attempt = 1;; ++attempt) {
        temp = options.temp_path ? options.temp_path(attempt) : default_temp_path(target, attempt);
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd >= 0) break;
        // An existing name (a leftover or a planted link) is skipped; other errors are final.
        if (errno != EEXIST || attempt >= 1000) return AtomicWriteError{AtomicWriteStep::CreateTemp, errno};
    }
    auto fail = [&](AtomicWriteStep step) {
        int err = errno;
        ::close(file.release());
        ::unlink(temp.c_str());
        return AtomicWriteError{step, err};
    };
    if (::fchmod(file.fd, options.mode) != 0) return fail(AtomicWriteStep::SetMode);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(file.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail(AtomicWriteStep::Write);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync_fd(file.fd, options.full_sync) != 0) return fail(AtomicWriteStep::Sync);
    if (::close(file.release()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return AtomicWriteError{AtomicWriteStep::Write, err};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return AtomicWriteError{AtomicWriteStep::Rename, err};
    }
    Fd dir;
    dir.fd = ::open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return AtomicWriteError{AtomicWriteStep::SyncDir, errno};
    return std::nullopt;
}

}  // namespace zel_common
