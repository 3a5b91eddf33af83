#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cxxabi.h>

// Receives a result code and a text: a request error, or a device description.
using SearchCallback = std::function<void(uint8_t code, const std::string& text)>;

// The reply's JSON object (or null) with "ip" set to the sender, serialised
// compactly; any other body, or one nested deeper than MAX_JSON_NESTING, is
// passed on unchanged.
std::string describeReply(std::string_view body, std::string_view ip);
// The same through an nlohmann tree, for every body: what defines the text.
// describeReply takes a shorter way where it can give the same bytes.
std::string describeReplyByParsing(std::string_view body, std::string_view ip);

// One reply as routed to the searches that wait for it. Its description is built
// once, by whichever search needs it first: the library's searches build it on a
// callback thread or, searchDevice and vestraSearchRun, on the waiting thread;
// the callback form of UdpHelper::serchTerminal (tests, fuzzers, benchmarks) on
// the receive thread.
class Reply {
public:
    // The body is kept in memory (ReplyMemory, for the receive threads' replies).
    Reply(std::string_view body, std::string ip, std::pmr::memory_resource* memory = std::pmr::new_delete_resource())
        : m_body(body, memory), m_ip(std::move(ip))
    {
    }

    const std::string& ip() const { return m_ip; }
    // The body's JSON object with "ip" set (see describeReply). Thread-safe.
    const std::string& description() const;
    // What the reply holds in memory while it waits for delivery.
    std::size_t footprint() const { return sizeof(Reply) + m_body.capacity() + m_ip.capacity(); }

private:
    std::pmr::string m_body;
    std::string m_ip;
    // Not a once_flag: std::call_once took about 1 µs a call here, more than
    // building the description.
    mutable std::atomic<bool> m_described{false};
    mutable std::mutex m_describing;
    mutable std::string m_description;
};
using SharedReply = std::shared_ptr<const Reply>;
// The replies of one received batch for one search, in arrival order. The
// vector takes its memory where its replies did (ReplyMemory), so whoever
// lets it go gives it back to the receive thread that built them.
using ReplyBatch = std::pmr::vector<SharedReply>;

// How a search that ends came to its end.
enum class SearchEnd {
    timedOut = 1,
    allAnswered = 2,
    cancelled = 3,
    shutDown = 4,
    requestError = 5,
    noSocket = 6,
};

// One search's end of the delivery path.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // A malformed request: on the searching thread, before the search call returns, no lock held.
    virtual void requestFailed(uint8_t code, const std::string& text) = 0;
    // The replies for this search from one received batch, in arrival order: on a
    // receive thread, under the coordinator's lock, so it only queues them, and
    // a sink that queues takes its own lock once for the batch. A sink moves
    // what it keeps: the receive thread then holds no reply once it has handed
    // them over, so it never lets go of one after a deliverer described it
    // (freeing, on the receive thread, memory the deliverer's thread took).
    virtual void repliesArrived(ReplyBatch replies) = 0;
    // A search that ends by itself (searchDevice's wait) receives every broadcast
    // reply while it runs. One that does not holds the broadcast slot until the
    // next such broadcast search takes it over.
    virtual bool endsByItself() const { return false; }
    // The host callback behind the search, if any: a directed search replaces a
    // waiting one of the same address with the same callback.
    virtual const void* hostCallback() const { return nullptr; }
    // Before a search with an end of its own ends: how many of its addresses
    // it never asked, their queries still waiting for the pace at its end.
    virtual void notAsked(uint32_t) {}
    // A search with an end of its own ended by itself (time-out, every address
    // answered, a failed start): no reply reaches it afterwards. On the thread
    // that found the end, which may hold no lock of the sink's own.
    virtual void ended(SearchEnd) {}
    // The host ends it (cancel, shutdown): when this returns, none of the
    // search's host code runs any more, unless this runs inside it.
    virtual void endNow(SearchEnd reason) { ended(reason); }
};

// Bounds the memory that replies waiting for one search may take (a callback
// that never returns, a flood of 64 KB datagrams). Past it, newer replies for
// that search are dropped until it catches up.
constexpr std::size_t MAX_QUEUED_REPLY_BYTES = 16 * 1024 * 1024;
// What a deliverer takes from a queue at once, held beyond the bound while it delivers.
constexpr std::size_t DELIVERY_CHUNK_BYTES = 64 * 1024;

// Replies waiting for one search, oldest first, in the batches they came in;
// the owner guards it. A batch's vector is let go when its last reply is
// taken, back to the memory it came from (see ReplyBatch).
class ReplyQueue {
public:
    // Queues the replies that stay within the bound, in order; false when every
    // one was dropped. The batch's vector counts against the bound too.
    bool push(ReplyBatch&& replies)
    {
        std::size_t bytes = m_bytes + vectorBytes(replies);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            const std::size_t size = replies[i]->footprint();
            if (bytes + size <= MAX_QUEUED_REPLY_BYTES) {
                bytes += size;
                if (kept != i) {
                    replies[kept] = std::move(replies[i]);
                }
                ++kept;
            }
        }
        m_dropped += replies.size() - kept;
        replies.resize(kept);
        if (kept == 0) {
            return false;
        }
        m_bytes = bytes;
        m_count += kept;
        m_batches.push_back(std::move(replies));
        return true;
    }

    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    // The replies push dropped at the bound so far.
    std::size_t dropped() const { return m_dropped; }

    // The oldest replies, at most `most` and DELIVERY_CHUNK_BYTES (at least
    // one): a deliverer takes a few at a time, so those waiting behind a slow
    // callback stay counted against the bound, and one lock serves many
    // small replies.
    std::deque<SharedReply> takeChunk(std::size_t most) { return take(most, DELIVERY_CHUNK_BYTES); }
    std::deque<SharedReply> takeAll() { return take(SIZE_MAX, SIZE_MAX); }

private:
    std::deque<SharedReply> take(std::size_t most, std::size_t mostBytes)
    {
        std::deque<SharedReply> taken;
        std::size_t bytes = 0;
        while (m_count > 0 && taken.size() < most && (taken.empty() || bytes < mostBytes)) {
            ReplyBatch& oldest = m_batches.front();
            bytes += oldest[m_takenFromOldest]->footprint();
            taken.push_back(std::move(oldest[m_takenFromOldest]));
            --m_count;
            if (++m_takenFromOldest == oldest.size()) {
                m_bytes -= vectorBytes(oldest);
                m_batches.pop_front();
                m_takenFromOldest = 0;
            }
        }
        m_bytes -= bytes;
        return taken;
    }

    static std::size_t vectorBytes(const ReplyBatch& batch) { return batch.capacity() * sizeof(SharedReply); }

    std::deque<ReplyBatch> m_batches;
    std::size_t m_takenFromOldest = 0;  // of the first batch
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
    std::size_t m_dropped = 0;
};

// The trace's notice that a search dropped count replies at one of its memory
// bounds (its queue's, or MAX_SEARCH_MEMORY_BYTES): "search: N replies dropped,
// memory bound reached". Nothing for none.
void traceDroppedReplies(std::size_t count);

// Runs a callback and keeps what it throws from the caller, except the forced
// unwind that ends a thread (pthread_exit, or an interpreter ending the thread
// that calls into it): that must reach the thread's start to end it cleanly.
template <typename Callback, typename... Args>
void invokeQuietly(const Callback& callback, Args&&... args)
{
    try {
        callback(std::forward<Args>(args)...);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}
