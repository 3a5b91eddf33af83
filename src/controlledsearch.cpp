#include "controlledsearch.h"

#include <algorithm>
#include <cstdint>
#include <utility>

ControlledSearch::ControlledSearch(const std::weak_ptr<CallbackThreads>& threads, DeviceCall onDevice, EndCall onEnd,
                                   std::size_t maxBytes)
    : LaneSearch(threads), m_onDevice(std::move(onDevice)), m_onEnd(std::move(onEnd)),
      m_lane(std::make_shared<CallbackLane>()), m_seen(maxBytes)
{
}

void ControlledSearch::requestFailed(uint8_t code, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_code = code;
    m_text = text;
}

void ControlledSearch::notAsked(uint32_t addresses)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notSent += addresses;
}

uint8_t ControlledSearch::requestError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_code;
}

void ControlledSearch::repliesArrived(ReplyBatch replies)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped || m_end || !m_queue.push(std::move(replies)) || m_scheduled) {
            return;
        }
        m_scheduled = true;
    }
    m_lane->schedule(shared_from_this());
}

void ControlledSearch::ended(SearchEnd reason)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_end) {
            return;
        }
        m_end = reason;
        if (m_scheduled || m_endClaimed) {
            return;  // the turn under way sees the end
        }
        m_scheduled = true;
    }
    m_lane->schedule(shared_from_this());
}

void ControlledSearch::endNow(SearchEnd reason)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_queue.takeAll();
    if (!m_end) {
        m_end = reason;
    }
    if (m_deliverer == std::this_thread::get_id() || m_endCaller == std::this_thread::get_id()) {
        return;  // inside its own callback: its end comes on this thread as that returns, or is under way
    }
    const bool mine = !m_endClaimed;
    m_endClaimed = true;
    m_delivered.wait(lock, [this] { return m_deliverer == std::thread::id(); });
    if (mine) {
        callEnd(lock);
    }
    // Whoever calls the end, a host that lets go of what it uses once this
    // returns must find it done.
    m_delivered.wait(lock, [this] { return m_endReturned; });
}

SearchOutcome ControlledSearch::outcome() const
{
    const std::size_t dropped = m_queue.dropped() + m_seen.dropped();
    traceDroppedReplies(dropped);
    return SearchOutcome{*m_end,  m_code,    m_text,
                         m_count, m_notSent, uint32_t(std::min<std::size_t>(dropped, UINT32_MAX))};
}

bool ControlledSearch::deliverQueued()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Also when a callback ends this thread by a forced unwind: the search then
    // calls nothing more (see AsyncSearch), and a thread ending it stops waiting.
    struct Leave {
        ControlledSearch& search;
        std::unique_lock<std::mutex>& lock;
        bool returned = false;
        ~Leave()
        {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (!returned) {
                search.m_stopped = true;
                search.m_endClaimed = true;
                search.m_endReturned = true;  // nothing will call it
            }
            search.m_deliverer = std::thread::id();
            search.m_delivered.notify_all();
        }
    } leave{*this, lock};
    m_deliverer = std::this_thread::get_id();

    deliver(lock);
    if (!m_stopped && !m_queue.empty()) {
        leave.returned = true;
        return true;
    }
    if (endDue()) {
        callEnd(lock);
    }
    m_scheduled = false;
    leave.returned = true;
    return false;
}

void ControlledSearch::deliver(std::unique_lock<std::mutex>& lock)
{
    for (std::size_t due = m_queue.size(); due > 0 && !m_stopped && !m_queue.empty();) {
        std::deque<SharedReply> chunk = m_queue.takeChunk(due);
        due -= chunk.size();
        while (!chunk.empty() && !m_stopped) {
            lock.unlock();
            deliverFirst(chunk);
            lock.lock();
        }
        lock.unlock();
        chunk.clear();  // what a stop left undelivered
        lock.lock();
    }
}

// Lets the reply go as soon as it is delivered, while its memory is still in
// this processor's cache, and before the lock is taken again: the receive
// threads route into the queue under it.
void ControlledSearch::deliverFirst(std::deque<SharedReply>& chunk)
{
    const SharedReply reply = std::move(chunk.front());
    chunk.pop_front();
    const std::string& description = reply->description();
    if (m_seen.insert(description)) {
        ++m_count;
        invokeQuietly(m_onDevice, *reply, description);
    }
}

void ControlledSearch::callEnd(std::unique_lock<std::mutex>& lock)
{
    m_endClaimed = true;
    m_stopped = true;
    m_endCaller = std::this_thread::get_id();
    const SearchOutcome result = outcome();
    lock.unlock();
    // Also when the end call ends this thread by a forced unwind.
    struct Returned {
        ControlledSearch& search;
        std::unique_lock<std::mutex>& lock;
        ~Returned()
        {
            lock.lock();
            search.m_endCaller = std::thread::id();
            search.m_endReturned = true;
            search.m_delivered.notify_all();
        }
    } returned{*this, lock};
    invokeQuietly(m_onEnd, result);
}
