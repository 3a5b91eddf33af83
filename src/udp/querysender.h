#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipv4text.h"
#include "transport.h"

// Identifies one search's registrations; unique in the process, never 0.
using SearchId = uint64_t;

// How many directed queries may wait at once for their address to be resolved.
// Each query to a silent on-link address holds a neighbour entry (about 1,024
// allowed machine-wide) and its share of the send buffer (832 bytes) until the
// address's resolution fails, about 3 s later; an answer ends the wait at once,
// so a sweep of live devices goes as fast as they answer. An address that
// answered lately is resolved, and queries to it never wait.
struct QueryPace {
    std::size_t unresolved = 384;                // addresses queried and not answered yet
    std::chrono::milliseconds resolution{3500};  // how long one counts without an answer
};

// Whether a search asks its targets for the first time or again.
enum class Asking { first, again };

// What an ended search still had queued: queries, and among them those to
// addresses it never asked at all.
struct NotSent {
    uint32_t queries = 0;
    uint32_t neverAsked = 0;
};

// Writes the trace line that counts a search's queries not sent, if any.
void traceNotSent(const NotSent& notSent);

// Sends every search's queries without a host thread ever waiting for the
// network: when nothing else is queued, the searching thread sends its first
// queries itself, each only if it can leave at once; everything else goes out
// on the sender's own thread. Searches take turns, one query each; a broadcast
// leaves as soon as its turn comes, directed queries as the pace allows. What an
// ended search still has queued is dropped unsent, and counted.
class QuerySender {
public:
    QuerySender(std::shared_ptr<Transport> transport, std::vector<uint8_t> query, QueryPace pace = {});
    // Calls stop.
    ~QuerySender();
    QuerySender(const QuerySender&) = delete;
    QuerySender& operator=(const QuerySender&) = delete;

    // Queues one query to port for each target, in order. Starts the thread on
    // first use. A search that is never forgotten is sure to send what it
    // queued, so another such search does not queue a directed query to the same
    // target and port again: a host polling faster than the pace does not grow
    // the queue. A forgettable search always queues its own. via limits the
    // queries to one interface (ANY_INTERFACE: every one). A search that
    // still has queries queued adds only the targets not among them, behind
    // them: a repeat never doubles a query that has not left yet. Queries and
    // the pace go by the targets' addresses; each query leaves under its
    // target's text.
    void enqueue(SearchId search, const std::vector<Target>& targets, uint32_t port, bool forgettable,
                 InterfaceIndex via = ANY_INTERFACE, Asking asking = Asking::first);
    // Drops what is queued, with a trace line for each search that had queries
    // left, waits for the thread and lets the transport go; nothing is sent
    // afterwards, and answered may still be called. Not while a search is being
    // queued.
    void stop();
    // Drops the queries of search that have not gone out yet, and counts them.
    NotSent forget(SearchId search);
    // Datagrams came from these addresses: they are resolved, so queries to
    // them leave without waiting for the pace for a while. One lock per batch.
    void answered(const std::vector<uint32_t>& senders);
    // Waits until nothing is queued and no query is being sent (tests).
    void waitUntilIdle();
    // While queries wait to go out, the sender keeps what take gives (a hold on
    // the library, so that their answers find it loaded). take is called under
    // the sender's lock and must not call the sender.
    void holdWhileQueued(std::function<std::shared_ptr<void>()> take);

private:
    struct Queued {
        Target target;
        Asking asking = Asking::first;
    };
    struct Pending {
        SearchId search = 0;
        uint32_t port = 0;
        bool forgettable = true;
        InterfaceIndex via = ANY_INTERFACE;
        std::deque<Queued> targets;
    };
    using Destination = std::pair<uint32_t, uint32_t>;  // address, port
    struct Query {
        Target target;
        uint32_t port = 0;
        InterfaceIndex via = ANY_INTERFACE;
    };
    using Clock = std::chrono::steady_clock;

    // Under m_mutex: when search has queries queued, adds the targets not
    // among them to its turn and is true.
    bool appendToQueued(SearchId search, const std::vector<Target>& targets, Asking asking);
    // Under m_mutex: when nothing else waits or is being sent, takes the leading
    // queries of pending that may leave now, for the calling thread to send:
    // a lone query leaves without a thread hand-off.
    std::deque<Queued> takeImmediate(Pending& pending);
    // Sends what takeImmediate took without waiting; what would wait is queued.
    void sendImmediately(const Pending& search, std::deque<Queued> targets);
    // Under m_mutex.
    void queue(Pending pending);
    void remember(const Pending& pending, const Target& target);
    static NotSent countNotSent(const Pending& pending);
    void notifyIfIdle();
    void run();
    // Under m_mutex: takes the next query whose turn it is and that may leave
    // now; false when none may, with m_nextSlot telling when one can.
    bool takeNext(Query& query);
    // Under m_mutex: whether target may leave now, counting it as unresolved if
    // it must be.
    bool mayLeave(const Target& target, Clock::time_point now);
    // A directed query to an address that has not answered lately may make the
    // kernel resolve it anew; only those count against the pace.
    bool needsResolution(const Target& target, Clock::time_point now) const;
    // Forgets the unresolved queries older than the pace's resolution time.
    void expireUnresolved(Clock::time_point now);
    bool idle() const { return m_pending.empty() && m_sending == 0; }
    // Under m_mutex: lets the hold go once no query waits.
    void releaseHoldIfDrained();

    std::shared_ptr<Transport> m_transport;  // until stop
    const std::vector<uint8_t> m_query;
    const QueryPace m_pace;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::list<Pending> m_pending;                                // the searches with queries left, next turn first
    std::set<Destination> m_certain;                             // queued by searches that are never forgotten
    std::unordered_map<uint32_t, Clock::time_point> m_answered;  // when each address last answered
    Clock::time_point m_forgotAnswers;
    std::unordered_map<uint32_t, Clock::time_point> m_unresolved;          // counted queries by address, when sent
    std::deque<std::pair<Clock::time_point, uint32_t>> m_unresolvedOrder;  // the same, oldest first
    Clock::time_point m_nextSlot;
    int m_sending = 0;  // sends under way, on the sender's thread or a searching one
    // A searching thread is sending a search's first queries: the sender waits,
    // so that the rest of that search leaves after them, in the request's order.
    bool m_immediateLeaving = false;
    bool m_stopping = false;
    std::function<std::shared_ptr<void>()> m_takeHold;
    std::shared_ptr<void> m_hold;  // while m_pending holds queries
    std::thread m_thread;
};
