/*
 * Takes the exclusive update lock: it opens or creates the lock file, checks that it is a
 * root-owned regular file with a single link, narrows its mode and then takes a non-blocking
 * flock. The returned UpdateLock owns the descriptor, and the lock is held for as long as that
 * stays open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/fd.hpp"
#include "os/system_paths.hpp"
#include "updater/scheduler.hpp"
#include "zel_common/system_error.hpp"

namespace lumavane::updater {

using zel_common::system_error;

zel_common::Result<UpdateLock> acquire_update_lock() {
    const std::string path = os::system_path("/var/run/lumavane-update.lock");
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return system_error(errno);
    UpdateLock handle{os::UniqueFd(fd)};  // closes on every failure below
    struct stat st {};
    // fstat and fchmod work on the open descriptor, so the file checked is the file changed even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return system_error(errno);
    if (st.st_uid != 0 || !S_ISREG(st.st_mode))
        return zel_common::make_error("[root-update] update lock is not a root-owned regular file");
    // A hard link to another root file would otherwise have that file's mode changed below.
    if (st.st_nlink != 1)
        return zel_common::make_error("[root-update] update lock has more than one link");
    int rc;
    do {
        rc = ::fchmod(fd, 0600);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return system_error(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return zel_common::make_error("[root-update] another update is already running");
        return system_error(errno);
    }
    return handle;
}

}  // namespace lumavane::updater
