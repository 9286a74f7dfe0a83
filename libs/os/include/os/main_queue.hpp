// The main dispatch queue and the clock of the main run loop.
//
// On the target system the main thread runs the main run loop, which serves the main dispatch
// queue. Here the queue keeps its work in memory; the thread registered as the main thread runs
// it through `run_main_queue`: the run loop that the main thread runs calls it when its waker
// says work is due, and a test may drive it step by step.
// Delayed work is due on the platform's absolute-time clock, which the stand-in lets tests move
// by hand so that timed work runs deterministically.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace os {

// How long a caller of main_queue_sync waits for the main thread by default.
inline constexpr std::chrono::milliseconds kMainQueueSyncTimeout{10000};

// The calling thread becomes the process's main thread.
void make_current_thread_main();
bool is_main_thread();

// dispatch_async: queued in order, run on the main thread.
void main_queue_async(std::function<void()> work);
// dispatch_sync: runs `work` on the main thread and waits for it; whether it ran. Called on the
// main thread it runs at once (the platform would hang instead). Called elsewhere it gives up
// after `timeout`, or at once when no thread is the main thread, and then `work` never runs;
// once the main thread has started it, the call waits for it to end.
bool main_queue_sync(std::function<void()> work,
                     std::chrono::milliseconds timeout = kMainQueueSyncTimeout);
// dispatch_after: queued to run once `delay` has passed on the absolute-time clock.
void main_queue_after(std::chrono::nanoseconds delay, std::function<void()> work);

// CFAbsoluteTimeGetCurrent: seconds since the platform's reference date.
double absolute_time_now();

// The main thread's run loop: `waker` is called, from the thread that queued it, when work
// becomes due while no run is pending; the run loop answers by calling run_main_queue on the
// main thread soon after. One waker at a time; an empty one removes it. Removing it waits for a
// call in progress, so the run loop may go away once this returns.
void set_main_queue_waker(std::function<void()> waker);

// Runs, on the calling (main) thread, every queued item that is due, items queued meanwhile
// included; returns how many ran.
std::size_t run_main_queue();

// Stand-in controls. Runs due items as they arrive until `done` holds or `timeout` passes;
// false on time-out.
bool run_main_queue_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Moves the absolute-time clock forward (delayed items become due; nothing runs here).
void advance_absolute_time(std::chrono::milliseconds by);
// The number of items waiting, due or not.
std::size_t main_queue_pending();
// Drops all queued work and puts the clock back to its start.
void reset_main_queue_for_test();
// No thread is the main thread any more.
void clear_main_thread_for_test();

}  // namespace os
