/*
 * Runs timed tasks on one thread of its own, which starts with the first task; m_tasks holds them
 * ordered by time, earliest first. Each task carries a search id, so forget can drop every task of
 * one search, and stop drops them all and joins the thread. With manual time, the time moves only
 * when advance is called, and advance returns only once every task due by then has run.
 */
#include "searchclock.h"

SearchClock::SearchClock(ManualTime time) : m_manualNow(time.start) {}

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
    // The thread waits only for the earliest due time, so only a new earliest task needs to wake
    // it.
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
        // Cleared tasks never run, even those already due.
        m_tasks.clear();
    }
    m_wake.notify_one();
    // Lets an advance that is still waiting return after stop.
    m_settled.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

SearchClock::Clock::time_point SearchClock::now()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return nowLocked();
}

void SearchClock::advance(Clock::duration step)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    *m_manualNow += step;
    m_wake.notify_one();
    m_settled.wait(lock, [this] { return m_stopping || settled(); });
}

SearchClock::Clock::time_point SearchClock::nowLocked() const
{
    return m_manualNow ? *m_manualNow : Clock::now();
}

bool SearchClock::settled() const
{
    // Settled means no task is running and none is due yet.
    return !m_running && (m_tasks.empty() || m_tasks.begin()->first > nowLocked());
}

void SearchClock::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (settled()) {
            m_settled.notify_all();
        }
        if (m_tasks.empty()) {
            m_wake.wait(lock);
            continue;
        }
        const auto next = m_tasks.begin();
        // A copy: forget may erase the entry while this waits.
        const Clock::time_point due = next->first;
        if (due > nowLocked()) {
            // Manual time never moves by itself, so a timed wait would never fit it.
            if (m_manualNow) {
                m_wake.wait(lock);  // advance or an earlier task wakes it
            } else {
                m_wake.wait_until(lock, due);
            }
            continue;
        }
        Task task = std::move(next->second.task);
        m_tasks.erase(next);
        m_running = true;
        // The task runs without the lock, so it may call at or forget itself.
        lock.unlock();
        task();
        // Destroys the task, and what it captured, before the lock is taken again.
        task = nullptr;
        lock.lock();
        m_running = false;
    }
}
