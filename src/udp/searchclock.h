#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "querysender.h"

// Runs the timed steps of searches (a repeated query, a time-out) on a thread
// of its own, in time order. A task runs no host code and may call forget.
class SearchClock {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    SearchClock() = default;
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

private:
    struct Entry {
        SearchId search;
        Task task;
    };
    void run();

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::multimap<Clock::time_point, Entry> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};
