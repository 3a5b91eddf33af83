#include "searchclock.h"

SearchClock::~SearchClock()
{
    stop();
}

void SearchClock::at(Clock::time_point when, SearchId search, Task task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
        return;
    }
    if (!m_thread.joinable()) {
        m_thread = std::thread(&SearchClock::run, this);
    }
    const bool earliest = m_tasks.empty() || when < m_tasks.begin()->first;
    m_tasks.emplace(when, Entry{search, std::move(task)});
    if (earliest) {
        m_wake.notify_one();
    }
}

void SearchClock::forget(SearchId search)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto entry = m_tasks.begin(); entry != m_tasks.end();) {
        entry = entry->second.search == search ? m_tasks.erase(entry) : std::next(entry);
    }
}

void SearchClock::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_tasks.clear();
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void SearchClock::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_tasks.empty()) {
            m_wake.wait(lock);
            continue;
        }
        const auto next = m_tasks.begin();
        // A copy: forget may erase the entry while this waits.
        const Clock::time_point due = next->first;
        if (due > Clock::now()) {
            m_wake.wait_until(lock, due);
            continue;
        }
        Task task = std::move(next->second.task);
        m_tasks.erase(next);
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}
