#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "delivery.h"
#include "distincttexts.h"
#include "reply.h"

// How a search that ends by itself ended, as its host learns it.
struct SearchOutcome {
    SearchEnd reason = SearchEnd::timedOut;
    uint8_t code = 0;  // TK_OK, or the request error's code
    std::string text;  // empty, or the request error's text
    uint32_t delivered = 0;
    uint32_t notSent = 0;  // addresses never asked
    uint32_t dropped = 0;  // replies dropped at a memory bound: its queue's, or its descriptions'
};

// A search that the host controls: each distinct description goes to onDevice
// once, in the order the replies arrived, then the end goes to onEnd exactly
// once, all on the callback threads in a lane of the search's own, so its calls
// never overlap. Ended from outside (endNow: cancel, shutdown), it calls onEnd on
// the ending thread once its running callback has returned, and returns once
// onEnd has, whichever thread calls it; from inside its own callback (onEnd
// included), it returns at once, and the deliverer calls onEnd as that callback
// returns.
class ControlledSearch : public ReplySink, public LaneSearch, public std::enable_shared_from_this<ControlledSearch> {
public:
    using DeviceCall = std::function<void(const Reply& reply, const std::string& description)>;
    using EndCall = std::function<void(const SearchOutcome& outcome)>;

    // The descriptions it keeps to tell repeats hold at most maxBytes.
    ControlledSearch(const std::weak_ptr<CallbackThreads>& threads, DeviceCall onDevice, EndCall onEnd,
                     std::size_t maxBytes = MAX_SEARCH_MEMORY_BYTES);

    void requestFailed(uint8_t code, const std::string& text) override;
    void repliesArrived(ReplyBatch replies) override;
    bool endsByItself() const override { return true; }
    void notAsked(uint32_t addresses) override;
    void ended(SearchEnd reason) override;
    void endNow(SearchEnd reason) override;
    bool deliverQueued() override;
    // The code requestFailed gave, or TK_OK.
    uint8_t requestError();

private:
    // Under m_mutex: the end's call is due and nobody has claimed it.
    bool endDue() const { return m_end && !m_endClaimed; }
    // The end as its onEnd gets it; traces the replies dropped.
    SearchOutcome outcome() const;
    // Under m_mutex: delivers the replies queued when the turn began, a chunk
    // at a time, until the search is stopped.
    void deliver(std::unique_lock<std::mutex>& lock);
    // Without m_mutex: takes the chunk's first reply and passes it on if new.
    void deliverFirst(std::deque<SharedReply>& chunk);
    void callEnd(std::unique_lock<std::mutex>& lock);

    const DeviceCall m_onDevice;
    const EndCall m_onEnd;
    const std::shared_ptr<CallbackLane> m_lane;

    std::mutex m_mutex;  // guards everything below but what only the deliverer touches
    std::condition_variable m_delivered;
    ReplyQueue m_queue;
    std::optional<SearchEnd> m_end;
    uint8_t m_code = 0;
    std::string m_text;
    uint32_t m_notSent = 0;
    bool m_scheduled = false;     // it has a turn in its lane, waiting or running
    bool m_stopped = false;       // no description is delivered any more
    bool m_endClaimed = false;    // onEnd runs, or ran, or a thread is about to call it
    bool m_endReturned = false;   // onEnd has returned, or will never be called
    std::thread::id m_deliverer;  // the thread in deliverQueued, if any
    std::thread::id m_endCaller;  // the thread in onEnd, if any

    // Only the deliverer (one at a time) touches these.
    DistinctTexts m_seen;
    uint32_t m_count = 0;
};
