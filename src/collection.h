#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "commondefine.h"
#include "distincttexts.h"
#include "reply.h"

// The compact JSON array of the texts added, built as they come so that little
// is left to do once the search ends. It grows in the C heap block that becomes
// the result, so nothing large is copied (or first touched) after the wait.
// Texts that are not JSON (or nest too deeply) are left out; none gives "[]".
// The array and the texts seen hold at most about maxBytes together: a reply
// with a new text beyond that is dropped and counted.
class DescriptionArray {
public:
    explicit DescriptionArray(std::size_t maxBytes);
    ~DescriptionArray();
    DescriptionArray(const DescriptionArray&) = delete;
    DescriptionArray& operator=(const DescriptionArray&) = delete;

    // Appends each reply's description that is new and is JSON.
    void add(const std::deque<SharedReply>& replies);
    bool empty() const { return m_seenValues.empty(); }
    std::size_t dropped() const { return m_seenValues.dropped(); }
    // The array's text, to be released with free().
    char* release();

private:
    void append(const char* bytes, size_t count);

    DistinctTexts m_seenValues;
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// A blocking search's result: its code and its text in the C heap, to be
// released with free() (the exported SearchResult's two fields).
struct CollectedResult {
    uint8_t code;
    char* text;
};

// A result with a C-heap copy of text.
CollectedResult copiedResult(uint8_t code, const std::string& text);

// The replies of one blocking search, queued by the receive thread for the
// waiting caller, who builds the descriptions itself. Its result and the texts
// it saw hold at most about maxBytes; replies dropped at that bound, or at its
// queue's, are counted and traced with the result.
class Collection : public ReplySink {
public:
    using Clock = std::chrono::steady_clock;

    explicit Collection(std::size_t maxBytes = MAX_SEARCH_MEMORY_BYTES);

    void requestFailed(uint8_t code, const std::string& text) override;
    void repliesArrived(ReplyBatch replies) override;
    bool endsByItself() const override { return true; }
    void ended(SearchEnd reason) override;

    // Describes the replies into the array as they come, until the deadline
    // (never earlier) or, without one, until the search ends.
    void collect(std::optional<Clock::time_point> deadline);
    // The result, with the replies that came since collect: the request error,
    // or the array, or noneCode and noneText when no description arrived.
    CollectedResult result(uint8_t noneCode, const std::string& noneText);
    // How the search ended, once it has (without a deadline).
    std::optional<SearchEnd> end();
    // The replies dropped at a memory bound so far. On the collecting thread.
    std::size_t dropped();

private:
    std::deque<SharedReply> take();

    std::mutex m_mutex;  // guards everything below but the array
    std::condition_variable m_changed;
    ReplyQueue m_queue;
    std::optional<SearchEnd> m_end;
    uint8_t m_errorCode = TK_OK;
    std::string m_errorText;
    DescriptionArray m_array;  // the collecting thread's
};
