/*
 * Gathers one blocking search's replies. The receive thread calls requestFailed, repliesArrived
 * and ended under a mutex, queuing batches and waking the waiter. Meanwhile the waiting thread
 * runs collect, which drains the queue into a DescriptionArray about every 20 ms, and then calls
 * result. The array grows as one realloc'd C block that result hands over as the text, which the
 * caller frees.
 */
#include "collection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "jsonnesting.h"

namespace {

// How often a waiting search takes the replies received so far.
constexpr auto ARRAY_BUILD_INTERVAL = std::chrono::milliseconds(20);

}  // namespace

CollectedResult copiedResult(uint8_t code, const std::string& text)
{
    return CollectedResult{code, strdup(text.c_str())};
}

// The opening bracket makes m_size 1, so m_size > 1 in add means an element is already written and
// needs a comma first.
DescriptionArray::DescriptionArray(std::size_t maxBytes) : m_seenValues(maxBytes)
{
    append("[", 1);
}

DescriptionArray::~DescriptionArray()
{
    std::free(m_data);
}

void DescriptionArray::add(const std::deque<SharedReply>& replies)
{
    for (const SharedReply& reply : replies) {
        const std::string& text = reply->description();
        // A text already seen, or a new one beyond the memory bound, is skipped; texts that are
        // not JSON still count as seen.
        if (!m_seenValues.insert(text)) {
            continue;
        }
        const nlohmann::json value = parseShallowJson(text);
        if (!value.is_discarded()) {
            if (m_size > 1) {
                append(",", 1);
            }
            const std::string element = value.dump();
            append(element.data(), element.size());
            // The written element and its comma count against the same bound as the texts seen.
            m_seenValues.holdAlso(element.size() + 1);
        }
    }
}

char* DescriptionArray::release()
{
    // With no element written the block reads "[]", which result returns when only non-JSON texts
    // arrived.
    append("]", 2);  // with the terminating zero
    return std::exchange(m_data, nullptr);
}

void DescriptionArray::append(const char* bytes, size_t count)
{
    if (m_size + count > m_capacity) {
        // Grows at least to double plus 4096: from 0, appending 1 byte gives 4096; from 4096,
        // needing 4100 gives 12288.
        const size_t capacity = std::max(m_size + count, 2 * m_capacity + 4096);
        char* grown = static_cast<char*>(std::realloc(m_data, capacity));
        if (!grown) {
            throw std::bad_alloc();
        }
        m_data = grown;
        m_capacity = capacity;
    }
    std::memcpy(m_data + m_size, bytes, count);
    m_size += count;
}

Collection::Collection(std::size_t maxBytes) : m_array(maxBytes) {}

void Collection::requestFailed(uint8_t code, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errorCode = code;
    m_errorText = text;
}

void Collection::repliesArrived(ReplyBatch replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_end) {
        m_queue.push(std::move(replies));
    }
}

void Collection::ended(SearchEnd reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_end) {
        m_end = reason;
        m_changed.notify_all();
    }
}

std::deque<SharedReply> Collection::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.takeAll();
}

std::optional<SearchEnd> Collection::end()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_end;
}

std::size_t Collection::dropped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.dropped() + m_array.dropped();
}

void Collection::collect(std::optional<Clock::time_point> deadline)
{
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) {
            break;
        }
        const Clock::time_point next =
            deadline ? std::min(*deadline, now + ARRAY_BUILD_INTERVAL) : now + ARRAY_BUILD_INTERVAL;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Without a deadline the end wakes the wait; with one, only time does.
            if (!deadline && m_changed.wait_until(lock, next, [this] { return m_end.has_value(); })) {
                break;
            }
        }
        if (deadline) {
            std::this_thread::sleep_until(next);
        }
        // Describing happens outside the lock, so the receive thread is never blocked by JSON
        // parsing.
        m_array.add(take());
    }
}

CollectedResult Collection::result(uint8_t noneCode, const std::string& noneText)
{
    m_array.add(take());
    traceDroppedReplies(dropped());
    // A request error outranks any replies collected.
    if (m_errorCode != TK_OK) {
        return copiedResult(m_errorCode, m_errorText);
    }
    if (m_array.empty()) {
        return copiedResult(noneCode, noneText);
    }
    return CollectedResult{TK_OK, m_array.release()};
}
