/*
 * Reads and writes the configuration files for the record types, which supply only the conversion
 * to and from TOML. Loading goes from raw bytes through a UTF-8 check and the parser to the
 * record's reader. Storing serialises the record, writes it under a temporary name and replaces
 * the target atomically. The temporary name carries the writer's PID, which lets
 * remove_abandoned_temporaries recognise files whose writer is gone. That cleanup must run before
 * this process starts storing, because a file with its own PID counts as abandoned.
 */
#include "zel_common/config/config_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "os/error.hpp"
#include "os/fd.hpp"
#include "zel_common/atomic_file.hpp"
#include "zel_common/config/paths.hpp"
#include "zel_common/log.hpp"
#include "zel_common/utf8.hpp"

namespace zel_common::config {
namespace {

constexpr std::string_view kTarget = "zel_common::config";

// Numbers threads from 1 in the order of their first call. The number goes into temporary names,
// so two threads of one process that store at the same instant get different files.
std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local std::uint64_t mine = next.fetch_add(1);
    return mine;
}

// Quoted with escapes, as a path is shown in an error text.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    append_control_escape(out, c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

enum class ReadOutcome { Ok, Missing, OpenFailed, ReadFailed };

// A missing file is told apart from other open failures because the loader treats it as normal and
// does not log it. On ReadFailed, out may already hold part of the file.
ReadOutcome read_whole_file(const std::string& path, std::string& out) {
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::OpenFailed;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal can interrupt the read before any byte arrives; that is no failure, so the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadOutcome::ReadFailed;
        if (n == 0) return ReadOutcome::Ok;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The writer's PID in a temporary name "<stem>.<pid>_ThreadId(<n>)_<digits>", for a stem of
// one of the stored files; none for any other name.
std::optional<pid_t> temporary_writer(std::string_view name) {
    auto digits = [](std::string_view& s) {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        std::string_view d = s.substr(0, n);
        s.remove_prefix(n);
        return d;
    };
    auto take = [](std::string_view& s, std::string_view what) {
        if (!s.starts_with(what)) return false;
        s.remove_prefix(what.size());
        return true;
    };
    const std::string app = app_name();
    for (std::string_view suffix : kStoredFileSuffixes) {
        // Each suffix is tried against the full name. With an application named App,
        // "App2.4312_ThreadId(1)_17" matches suffix "2" and gives 4312.
        std::string_view rest = name;
        if (!take(rest, app) || !take(rest, suffix) || !take(rest, ".")) continue;
        std::string_view pid = digits(rest);
        // Nine digits at most keep the number below the 32-bit limit, so neither std::stol nor the
        // cast can overflow. The last test refuses names with text after the final digits.
        if (pid.empty() || pid.size() > 9 || !take(rest, "_ThreadId(") || digits(rest).empty() ||
            !take(rest, ")_") || digits(rest).empty() || !rest.empty())
            continue;
        return static_cast<pid_t>(std::stol(std::string(pid)));
    }
    return std::nullopt;
}

// Signal 0 only probes for the process and delivers nothing; EPERM means that it exists but
// belongs to another user. The pid > 0 test matters because kill gives zero and negative values a
// process-group meaning. The own PID counts as not running, since a file bearing it can come from
// an earlier process that had the same number.
bool process_runs(pid_t pid) {
    return pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Sync and rename failures are reported with the same text as a failed write.
std::string_view step_text(AtomicWriteStep step) {
    switch (step) {
        case AtomicWriteStep::CreateTemp:
            return file_error::kOpen;
        case AtomicWriteStep::SetMode:
            return file_error::kPermissions;
        case AtomicWriteStep::Write:
        case AtomicWriteStep::Sync:
        case AtomicWriteStep::Rename:
        case AtomicWriteStep::SyncDir:
            break;
    }
    return file_error::kWrite;
}

}  // namespace

// Returns true only if the file was read, parsed and accepted by the read callback. A missing file
// gives false without a log line; other failures are logged with their reason. An empty failure
// text stands for success throughout.
bool load_config_document(std::string_view suffix,
                          const std::function<Status(const TomlValue&)>& read) {
    std::string path = Config::file_path(suffix);
    std::string text;
    std::string_view failure;
    switch (read_whole_file(path, text)) {
        case ReadOutcome::Missing:
            return false;
        case ReadOutcome::OpenFailed:
            failure = file_error::kLoadFile;
            break;
        case ReadOutcome::ReadFailed:
            failure = file_error::kRead;
            break;
        case ReadOutcome::Ok:
            if (!is_valid_utf8(text)) {
                failure = file_error::kRead;
                break;
            }
            {
                std::string_view body = text;
                // Drops a UTF-8 byte order mark, three bytes long, so that the parser starts at
                // the first real character.
                if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
                auto doc = parse_toml(body);
                if (!doc || !read(*doc)) failure = file_error::kBadToml;
            }
            break;
    }
    if (failure.empty()) return true;
    ZLOG_ERROR(kTarget, "Failed to load config '{}': {}", path, failure);
    return false;
}

// The name must keep the form that temporary_writer parses, or abandoned files would stay behind.
// "/c/App2.toml" with PID 4312 on thread 1 becomes "/c/App2.4312_ThreadId(1)_" followed by the
// time in nanoseconds.
std::string temp_path_for(std::string_view target, unsigned attempt) {
    std::string_view stem = target;
    auto slash = stem.rfind('/');
    auto dot = stem.rfind('.');
    // Only a dot inside the last path component, and not at its start, begins an extension:
    // "/c.d/app" and "/c/.toml" stay whole.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1))
        stem = stem.substr(0, dot);
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, whose minus sign would break the digits-only
    // ending, so the attempt number takes its place.
    std::string time = ns >= 0 ? fmt::format("{}", ns) : fmt::format("{}", attempt);
    return fmt::format("{}.{}_ThreadId({})_{}", stem, ::getpid(), thread_number(), time);
}

// The serialise callback runs only once the directory exists; an empty result stops the store
// before the target is touched. Each failure is both logged and returned, so callers may drop the
// status without losing the message.
Status store_config_file(std::string_view suffix,
                         const std::function<std::optional<std::string>()>& serialise) {
    std::string target = Config::file_path(suffix);
    auto fail = [&](std::string text) -> Status {
        ZLOG_ERROR(kTarget, "Failed to store {} config: {}", suffix, text);
        return make_error(std::move(text));
    };
    auto parent = parent_path(target);
    if (!parent || parent->empty())
        return fail(fmt::format("Bad configuration directory: {} is a root or prefix",
                                debug_quoted(target)));
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return fail(std::string(file_error::kCreateDir));
    auto text = serialise();
    if (!text) return fail(std::string(file_error::kSerialize));
    AtomicWriteOptions options;
    // Readable and writable by the owner alone, since these files carry the key pair and stored
    // passwords.
    options.mode = 0600;
    options.full_sync = true;  // the device identity must survive a power cut, not only a crash
    options.temp_path = [&](unsigned attempt) { return temp_path_for(target, attempt); };
    if (auto written = write_file_atomically(target, *text, options); !written)
        return fail(std::string(step_text(written.error().step)));
    return {};
}

// Tests the name first, then whether the writer still runs, then the file itself, so a temporary
// that another live process is writing stays in place.
void remove_abandoned_temporaries() {
    const std::string dir = config_dir();
    if (dir.empty()) return;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;  // no directory yet: nothing was ever stored
    const int fd = ::dirfd(listing);
    const uid_t me = ::geteuid();
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        auto writer = temporary_writer(name);
        if (!writer || process_runs(*writer)) continue;
        struct stat st {};
        // Links are not followed: a symbolic link with a matching name is not a regular file and
        // is skipped, as is a file owned by another user.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != me)
            continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0) {
            // ENOENT below means that the file vanished between the listing and the removal, which
            // is the wanted result and needs no warning.
            ZLOG_INFO(kTarget, "Removed a configuration file left by an interrupted write: {}",
                      join_path(dir, name));
        } else if (errno != ENOENT) {
            ZLOG_WARN(kTarget,
                      "Failed to remove a configuration file left by an interrupted write: {}: {}",
                      join_path(dir, name), os::error_message(errno));
        }
    }
    ::closedir(listing);
}

}  // namespace zel_common::config
