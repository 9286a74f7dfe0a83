/*
 * Prepares the file system side of an ipc endpoint: the folder that holds its socket, a leftover
 * socket at its path, and the file with the process id. secure_ipc_parent_dir creates or takes
 * over the folder and returns true when it changed owner or mode, the case in which old contents
 * may come from someone else and scrub_resecured_parent can empty it. That order matters, since
 * the scrub opens the folder again by path and relies on the path being settled. Folders are
 * opened without following a link in the last component, and entries are then removed relative to
 * the descriptor. Failures travel as Result or Status, except in the clear_ and record_ wrappers
 * at the end, which log them and go on.
 */
#include "ipc/fs/ipc_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"

namespace lumavane::ipc::ipc_fs {
namespace {

constexpr const char* kTarget = "liblumavane::ipc::ipc_fs";

using zel_common::make_error;

// Empty on failure, errno set.
os::UniqueFd open_dir_nofollow(const std::string& path) {
    return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

// A trailing slash gives an empty name: "/a/b" yields "b" but "/a/b/" yields "", which
// remove_stale_ipc_socket rejects.
std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Bounds the scrub of a folder that someone else can still fill (a sub-folder the service may
// not take over when it does not run as root).
constexpr std::size_t kMaxScrubbedEntries = 100000;

// Device and inode together identify a folder whatever path leads to it, so two descriptors can be
// compared after a rename.
struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

// The names in the directory open at `fd`, "." and ".." left out.
zel_common::Result<std::vector<std::string>> list_names(int fd) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `fd` stays
    // open for the caller. Both share one read position, hence the rewind below: without it, a
    // second listing of the same folder would start at the end and come back empty.
    os::UniqueFd copy(::dup(fd));
    DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!dir) return make_error(os::error_text(errno));
    copy.release();  // the listing owns it now
    ::rewinddir(dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return make_error(os::error_text(err));
    return names;
}

// Removes everything inside the directory open at `top`, never following a link. Each
// sub-folder is first given to root (when running as root) and closed to others, so whoever
// could write in it cannot refill it meanwhile. One descriptor is open at a time: the walk
// climbs back through "..", checked against the folder it came from, so no depth of nesting
// runs out of descriptors.
zel_common::Status empty_directory(int top, const std::string& parent) {
    // `path` holds the folders from `top` down to the current one; empty means the walk is at
    // `top`. `above` is recorded on the way down and checked on the way up.
    struct Step {
        std::string name;  // of the folder entered, in the one above it
        DirId above;
    };
    std::vector<Step> path;
    auto where = [&](const std::string& name) {
        std::string out;
        for (const auto& step : path) out += step.name + "/";
        return out + name;
    };
    // Must run before the entry's own folder is popped twice over: the name is shown relative to
    // `top`, so with "a" on the path and name "b" the message reads "a/b".
    auto fail = [&](const std::string& name, int err) -> zel_common::Status {
        return make_error(fmt::format(
            "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
            parent, where(name), os::error_text(err)));
    };
    os::UniqueFd cur(::dup(top));
    if (!cur) return fail(".", errno);
    std::size_t removed = 0;
    // A pass lists the current folder afresh, unlinks what is not a folder, then enters the first
    // sub-folder or, if there is none, climbs and removes the folder it left. With a/x and b/ in
    // `top`: pass one enters a, pass two unlinks x and removes a, pass three enters b, pass four
    // removes b, pass five finds nothing and returns.
    for (;;) {
        auto names = list_names(cur.get());
        if (!names) {
            return make_error(
                fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, "
                            "entry={}, err={}",
                            parent, where("."), names.error().message()));
        }
        std::optional<std::string> folder;
        for (const auto& name : *names) {
            struct stat st {};
            if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since the listing, which is the result wanted anyway.
                if (errno == ENOENT) continue;
                return fail(name, errno);
            }
            if (S_ISDIR(st.st_mode)) {
                if (!folder) folder = name;
                continue;
            }
            // The count runs over the whole walk, folders included, and is checked before the
            // removal: number 100000 still goes through, the next one ends the walk with EMLINK.
            if (++removed > kMaxScrubbedEntries) return fail(name, EMLINK);
            if (::unlinkat(cur.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                return fail(name, errno);
        }
        if (folder) {
            // The name may have been swapped since fstatat; with these flags a link in its place
            // makes the open fail instead of leading the walk elsewhere.
            os::UniqueFd child(::openat(cur.get(), folder->c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
            if (!child) {
                // The folder vanished, so the current one is listed again to find what is left.
                if (errno == ENOENT) continue;
                return fail(*folder, errno);
            }
            // Best effort: a refusal is ignored here, and whatever it then prevents is reported by
            // the later listing or removal. The group is left as it is.
            if (::geteuid() == 0) (void)::fchown(child.get(), 0, static_cast<gid_t>(-1));
            (void)::fchmod(child.get(), 0700);
            // Taken while `cur` is still the upper folder; after the move below it could no longer
            // be asked.
            auto above = dir_id(cur.get());
            if (!above) return fail(*folder, errno);
            path.push_back({*folder, *above});
            cur = std::move(child);
            continue;
        }
        // Nothing is left and there is nowhere to climb: `top` itself stays in place.
        if (path.empty()) return {};
        os::UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!up) return fail(".", errno);
        // If the folder was moved meanwhile, ".." leads somewhere else, and removing by name there
        // would hit foreign files. A failed fstat gives an empty optional, which never equals the
        // recorded one, so it stops here too.
        if (dir_id(up.get()) != std::optional(path.back().above)) return fail(".", ESTALE);
        // Popped before the removal so that an error message builds the path from the upper folder
        // and adds this name once.
        Step left = std::move(path.back());
        path.pop_back();
        cur = std::move(up);
        if (++removed > kMaxScrubbedEntries) return fail(left.name, EMLINK);
        if (::unlinkat(cur.get(), left.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return fail(left.name, errno);
    }
}

}  // namespace

// The search starts and ends at position 0, so it is a prefix test: "_uinput_x" matches,
// "my_uinput_x" does not.
bool is_protected_ipc_postfix(std::string_view postfix) {
    return postfix == "_service" || postfix.rfind("_uinput_", 0) == 0;
}

// Works on the text alone. "/run/x/ipc" and "/run/x/ipc/" give "/run/x", "/ipc" gives "/", while
// "/", "ipc" and an empty path have no parent here.
std::optional<std::string> parent_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return std::nullopt;
    if (slash == 0) return std::string("/");
    return p.substr(0, slash);
}

zel_common::Result<bool> secure_ipc_parent_dir(const std::string& postfix,
                                               const std::string& socket_path) {
    auto parent_opt = parent_of(socket_path);
    if (!parent_opt) return make_error(fmt::format("invalid ipc path: {}", socket_path));
    const std::string& parent = *parent_opt;
    const bool protect = is_protected_ipc_postfix(postfix);
    // 0711 lets other users pass through to a socket whose name they know but not list the folder;
    // 0700 keeps them out.
    const mode_t wanted = protect ? 0711 : 0700;

    os::UniqueFd dir = open_dir_nofollow(parent);
    if (!dir && errno == ENOENT) {
        // EEXIST means another process created it between the two calls; the second open and the
        // checks below then judge that folder like an existing one.
        if (::mkdir(parent.c_str(), wanted) != 0 && errno != EEXIST) {
            return make_error(
                fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                            postfix, parent, os::error_text(errno)));
        }
        dir = open_dir_nofollow(parent);
    }
    if (!dir) {
        return make_error(
            fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                        postfix, parent, os::error_text(errno)));
    }

    // Read from the descriptor, as are the changes below, so checks and changes concern one and
    // the same folder even if the path is redirected.
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        return make_error(
            fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                        parent, os::error_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) {
        return make_error(
            fmt::format("ipc parent is not directory: postfix={}, parent={}", postfix, parent));
    }

    bool resecured = false;
    const uid_t euid = ::geteuid();
    uid_t owner = st.st_uid;
    mode_t mode = st.st_mode;
    // Only root takes over a foreign folder, and only for a protected postfix; otherwise the owner
    // check below refuses it. A failed chown or second fstat needs no return here, because `owner`
    // keeps its old value and the same check refuses it.
    if (euid == 0 && owner != 0 && protect) {
        int rc = ::fchown(dir.get(), 0, static_cast<gid_t>(-1));
        if (rc != 0) {
            ZLOG_WARN(
                kTarget,
                "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, "
                "err={}",
                parent, postfix, 0, rc, os::error_structured(errno));
        } else {
            struct stat again {};
            if (::fstat(dir.get(), &again) == 0) {
                owner = again.st_uid;
                mode = again.st_mode;
                resecured = true;
            }
        }
    }
    if (owner != euid) {
        return make_error(
            fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}", postfix,
                        euid, owner, parent));
    }
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 01777 or 0755
    // are both reset. A folder just made can also land here: under umask 077, mkdir with 0711
    // yields 0700, which is corrected and reported as resecured.
    if ((mode & 07777) != wanted) {
        if (::fchmod(dir.get(), wanted) != 0) {
            return make_error(
                fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                            postfix, parent, os::error_text(errno)));
        }
        resecured = true;
    }
    // Until now its former owner could have moved it away and put another folder at its path;
    // from here on nobody but root can, and the later steps go by the path.
    struct stat at_path {};
    // `st` still holds the identity from the first fstat, which chown and chmod do not alter. A
    // failing lstat counts as a replacement.
    if (resecured && (::lstat(parent.c_str(), &at_path) != 0 || at_path.st_dev != st.st_dev ||
                      at_path.st_ino != st.st_ino)) {
        return make_error(
            fmt::format("ipc parent dir was replaced while it was secured: postfix={}, parent={}",
                        postfix, parent));
    }
    return resecured;
}

zel_common::Status scrub_ipc_parent_entry(int dir_fd, const std::string& parent,
                                          std::string_view entry) {
    // A slash would let unlinkat reach beyond `dir_fd`.
    if (entry.find('/') != std::string_view::npos) {
        return make_error(fmt::format(
            "invalid ipc parent entry name (contains '/'): parent={}, entry={}", parent, entry));
    }
    // The system call would stop at the NUL and act on a shorter name than the one given.
    if (entry.find('\0') != std::string_view::npos) {
        return make_error(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}",
                                      parent, entry, "file name contained an unexpected NUL byte"));
    }
    const std::string name(entry);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return make_error(fmt::format(
            "failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
            parent, entry, os::error_text(errno)));
    }
    // The entry was examined without following links, so a link is itself unlinked. A folder goes
    // only if it is empty; otherwise the error is returned.
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
        return make_error(fmt::format(
            "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
            parent, entry, os::error_text(errno)));
    }
    return {};
}

zel_common::Status remove_stale_ipc_socket(const std::string& socket_path) {
    auto parent = parent_of(socket_path);
    std::string name = last_component(socket_path);
    // "." and ".." have no slash and would pass the entry check, yet they name the folder itself
    // or the one above.
    if (!parent || name.empty() || name == "." || name == ".." ||
        !zel_common::is_valid_utf8(name)) {
        return make_error(fmt::format("invalid ipc path: {}", socket_path));
    }
    os::UniqueFd dir = open_dir_nofollow(*parent);
    if (!dir) {
        // Without the folder there can be no stale socket, so this is success;
        // scrub_resecured_parent treats the same case as an error.
        if (errno == ENOENT) return {};
        return make_error(
            fmt::format("failed to open ipc parent dir for stale socket cleanup (no-follow): "
                        "path={}, parent={}, "
                        "err={}",
                        socket_path, *parent, os::error_text(errno)));
    }
    return scrub_ipc_parent_entry(dir.get(), *parent, name);
}

zel_common::Status scrub_resecured_parent(const std::string& postfix,
                                          const std::string& socket_path) {
    auto parent = parent_of(socket_path);
    if (!parent) return make_error(fmt::format("invalid ipc path: {}", socket_path));
    os::UniqueFd dir = open_dir_nofollow(*parent);
    if (!dir) {
        return make_error(fmt::format(
            "failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, "
            "err={}",
            postfix, *parent, os::error_text(errno)));
    }
    return empty_directory(dir.get(), *parent);
}

// Empty for whatever cannot be read as a positive number: a missing file, a link, something other
// than a regular file, no content, stray characters, overflow or zero.
std::optional<std::uint64_t> read_ipc_pid_file(const std::string& pid_path) {
    if (pid_path.find('\0') != std::string::npos) return std::nullopt;
    // O_NONBLOCK keeps the open from waiting on a fifo, which the regular file check then turns
    // away.
    os::UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<std::size_t>(n));
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    // from_chars accepts neither blanks nor a plus sign, so both are stripped first: "+42\n" gives
    // 42, while "12 34" stops at the blank and is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

zel_common::Status write_ipc_pid_file(const std::string& pid_path) {
    if (pid_path.find('\0') != std::string::npos) {
        return make_error(fmt::format("invalid pid file path '{}': {}", pid_path,
                                      "file name contained an unexpected NUL byte"));
    }
    // No O_TRUNC: an existing file keeps its content until type and owner have been checked.
    os::UniqueFd fd(
        ::open(pid_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return make_error(fmt::format("failed to open pid file with no-follow '{}': {}", pid_path,
                                      os::error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return make_error(
            fmt::format("failed to stat pid file '{}': {}", pid_path, os::error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        return make_error(fmt::format("pid file path is not a regular file: '{}'", pid_path));
    }
    const uid_t euid = ::geteuid();
    if (st.st_uid != euid) {
        return make_error(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'",
                                      euid, st.st_uid, pid_path));
    }
    // The mode passed to open applies only to a file it creates; this brings an existing one to
    // 0600 as well.
    if (::fchmod(fd.get(), 0600) != 0) {
        return make_error(
            fmt::format("failed to chmod pid file '{}': {}", pid_path, os::error_text(errno)));
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return make_error(
            fmt::format("failed to truncate pid file '{}': {}", pid_path, os::error_text(errno)));
    }
    // Decimal digits without a newline, a form read_ipc_pid_file accepts. A write of zero bytes
    // sets no errno, so it gets its own text.
    if (auto put = os::write_all(fd.get(), std::to_string(::getpid())); !put) {
        const std::string why = put.error().wrote_nothing() ? "write returned 0 bytes"
                                                            : os::error_text(put.error().number);
        return make_error(fmt::format("failed to write pid file '{}': {}", pid_path, why));
    }
    return {};
}

void clear_stale_ipc_socket(const std::string& postfix, const std::string& socket_path) {
    if (auto st = remove_stale_ipc_socket(socket_path); !st) {
        ZLOG_DEBUG(kTarget,
                   "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                   postfix, st.error().message());
    }
}

void record_ipc_pid_file(const std::string& postfix, const std::string& pid_path) {
    if (auto st = write_ipc_pid_file(pid_path); !st) {
        ZLOG_WARN(kTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
                  pid_path, st.error().message());
    }
}

}  // namespace lumavane::ipc::ipc_fs
