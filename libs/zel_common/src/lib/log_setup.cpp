/*
 * Installs the process-wide file logger and hands out the handle that controls it. Records reach
 * FileSink::consume(), which either queues them for the writer thread or, when not asynchronous,
 * writes them to the rotating file on the calling thread. One mutex guards the queue, the buffer
 * pool and the state flags, while the file is written outside it. Setup runs once per process;
 * releasing the handle drains the queue and ends the thread, but the sink goes on taking records.
 */
#include "zel_common/log_setup.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log_registry.hpp"
#include "os/process.hpp"
#include "zel_common/config/records.hpp"
#include "zel_common/log_filter.hpp"

namespace zel_common::log {

namespace {
constexpr std::size_t kLineBuffers = 50;
constexpr std::size_t kLineBufferSize = 200;
}  // namespace

// The installed file logger: its filter, the rotating file and, while asynchronous, the writer
// thread with its queue and its pool of line buffers.
class FileSink final : public detail::Sink {
  public:
    FileSink(Filter filter, std::unique_ptr<RotatingLogFile> file)
        : filter_(std::move(filter)), file_(std::move(file)) {}

    // Must run before the sink is attached: it fills the pool and sets async_ without the lock,
    // which holds only while no other thread can reach this object.
    void start_writer() {
        pool_.reserve(kLineBuffers);
        for (std::size_t i = 0; i < kLineBuffers; ++i) {
            pool_.emplace_back().reserve(kLineBufferSize);
        }
        async_ = true;
        writer_ = std::thread([this] { run_writer(); });
    }

    bool accepts(Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    Level max_level() const override { return filter_.max_level(); }

    void consume(const detail::RecordView& record) override {
        {
            std::unique_lock lock(mutex_);
            if (async_) {
                std::string buf;
                // An empty pool does not make the caller wait; the line then gets a freshly
                // allocated string.
                if (!pool_.empty()) {
                    buf = std::move(pool_.back());
                    pool_.pop_back();
                }
                buf.assign(record.formatted);
                buf += '\n';
                queue_.push_back({std::move(buf), record.time});
                // Unlocked before the notify, so the woken writer does not run straight into a
                // held mutex.
                lock.unlock();
                cv_.notify_one();
                return;
            }
        }
        // Reached when no writer thread runs. The mutex is already released here;
        // RotatingLogFile::write() has its own lock to keep lines apart.
        std::string line;
        line.reserve(record.formatted.size() + 1);
        line.assign(record.formatted);
        line += '\n';
        file_->write(line, record.time);
    }

    // Drains the queue and ends the writer thread; later lines are written directly.
    void stop_writer() {
        std::thread writer;
        {
            std::lock_guard lock(mutex_);
            if (!writer_.joinable()) return;
            stopping_ = true;
            // Moving the thread out under the lock leaves writer_ unjoinable, so a second caller
            // returns above and only one joins. The join happens outside the lock because
            // run_writer() needs the mutex to finish.
            writer = std::move(writer_);
        }
        cv_.notify_all();
        writer.join();
    }

    // Returns once every queued line has been passed to the file, and at once when there is no
    // writer thread. It does not ask the system to sync the file to disk.
    void flush() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return !async_ || (queue_.empty() && !writing_); });
    }

    std::filesystem::path current_file() const { return file_->current_path(); }

  private:
    struct Item {
        std::string line;
        SystemTime time;
    };

    void run_writer() {
        os::set_current_thread_name("log-writer");
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            while (!queue_.empty()) {
                Item item = std::move(queue_.front());
                queue_.pop_front();
                // The item has left the queue but is not in the file yet; without this flag
                // flush() would see an empty queue and return too early.
                writing_ = true;
                // Writing without the lock lets other threads go on queueing while the disk is
                // busy.
                lock.unlock();
                file_->write(item.line, item.time);
                lock.lock();
                writing_ = false;
                // Strings allocated while the pool was empty come back here too; the cap frees the
                // surplus, so a burst does not enlarge the pool for good.
                if (pool_.size() < kLineBuffers) {
                    item.line.clear();
                    pool_.push_back(std::move(item.line));
                }
            }
            drained_.notify_all();
            if (stopping_) {
                // Decided under the lock, so no line is queued after the last drain.
                async_ = false;
                drained_.notify_all();
                return;
            }
        }
    }

    // Const, so accepts() and max_level() can read it from several threads without the mutex.
    const Filter filter_;
    std::unique_ptr<RotatingLogFile> file_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable drained_;
    std::deque<Item> queue_;
    std::vector<std::string> pool_;
    std::thread writer_;
    // The three flags are guarded by mutex_ once the writer runs. async_ turns false only after
    // the final drain, so lines written directly afterwards follow the queued ones.
    bool async_ = false;
    bool stopping_ = false;
    bool writing_ = false;
};

namespace {

std::once_flag g_setup_once;

// Only the stem is kept: "/opt/bin/app.bin" gives "app". The fallback serves when the program name
// is empty, and "log" when both are.
std::string program_base_name(std::string_view fallback) {
    std::string stem = std::filesystem::path(os::program_name()).stem().string();
    if (!stem.empty()) return stem;
    return fallback.empty() ? std::string("log") : std::string(fallback);
}

std::filesystem::path join_part(const std::filesystem::path& dir, std::string_view name) {
    if (name.empty()) return dir;
    return dir / std::filesystem::path(name);  // an absolute name replaces the directory
}

// The body run under the once-flag: builds and installs the logger and fills the caller's
// result slot with it.
void setup_logging_once(const std::filesystem::path& log_dir, bool is_async, std::string_view name,
                        FileSink*& slot) {
    LogFileOptions options;
    options.dir = join_part(log_dir, name);
    // Without a home there is no log directory; never fall back to the working directory.
    if (options.dir.empty() || options.dir.is_relative()) return;
    options.base = program_base_name(name);
    // A failure here leaves the slot null yet still uses up the once-flag, so later setup calls do
    // not try again.
    auto file = RotatingLogFile::open(std::move(options), now());
    if (!file) return;
    // Never destroyed: the installed logger serves for the rest of the process.
    auto* sink = new FileSink(Filter::from_environment(), std::move(*file));
    // The thread starts before attach() makes the sink visible, as start_writer() requires.
    if (is_async) sink->start_writer();
    detail::attach(sink);
    slot = sink;
}

}  // namespace

std::optional<LogHandle> setup_logging_in(const std::filesystem::path& log_dir, bool is_async,
                                          std::string_view name) {
    // Local to this call, so only the caller whose setup ran gets a handle; later callers find it
    // null and get nullopt.
    FileSink* slot = nullptr;
    std::call_once(g_setup_once, [&] { setup_logging_once(log_dir, is_async, name, slot); });
    if (slot == nullptr) return std::nullopt;
    return LogHandle(slot);
}

std::optional<LogHandle> setup_logging(bool is_async, std::string_view name) {
    return setup_logging_in(config::Config::log_dir(), is_async, name);
}

LogHandle& LogHandle::operator=(LogHandle&& other) noexcept {
    if (this != &other) {
        // The handle's present sink is flushed and its writer stopped before the new one is taken
        // over.
        release();
        sink_ = other.sink_;
        other.sink_ = nullptr;
    }
    return *this;
}

void LogHandle::flush() {
    if (sink_) sink_->flush();
}

// Afterwards the handle is empty: another release() or flush() does nothing, and current_file()
// gives an empty path.
void LogHandle::release() {
    if (!sink_) return;
    sink_->flush();
    sink_->stop_writer();
    sink_ = nullptr;
}

std::filesystem::path LogHandle::current_file() const {
    return sink_ ? sink_->current_file() : std::filesystem::path();
}

}  // namespace zel_common::log
