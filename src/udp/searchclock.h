#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "querysender.h"

// Runs the timed steps of searches (a repeated query, a time-out) on a thread
// of its own, in time order. A task runs no host code and may call forget.
// Its time is the steady clock's, or manual time that only advance moves, so
// that a test says when each step is due, whatever the machine's speed.
class SearchClock {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;
    // Manual time, standing at start until advance moves it.
    struct ManualTime {
        Clock::time_point start;
    };

    SearchClock() = default;
    explicit SearchClock(ManualTime time);
    // Calls stop.
    ~SearchClock();
    SearchClock(const SearchClock&) = delete;
    SearchClock& operator=(const SearchClock&) = delete;

    // Runs task for search at when (at once when that has passed). Starts the
    // thread on first use; after stop, drops it.
    void at(Clock::time_point when, SearchId search, Task task);
    // Drops the tasks of search not yet run.
    void forget(SearchId search);
    // Drops every task not yet run and waits for the one running.
    void stop();
    // The time the steps are due by.
    Clock::time_point now();
    // Manual time only: moves it on by step, then waits until every task due by
    // then has run, the tasks those added for then too.
    void advance(Clock::duration step);

private:
    struct Entry {
        SearchId search;
        Task task;
    };
    void run();
    Clock::time_point nowLocked() const;
    // Under m_mutex: no task is running, and none is due.
    bool settled() const;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::condition_variable m_settled;  // notified when the thread waits for a task to be due
    std::multimap<Clock::time_point, Entry> m_tasks;
    std::optional<Clock::time_point> m_manualNow;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};
