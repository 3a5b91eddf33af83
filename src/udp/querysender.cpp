#include "querysender.h"

#include <algorithm>

#include "trace.h"

namespace {

// A searching thread sends at most this many of its queries itself, so that
// searchDeviceAsync still returns at once; the sender's thread sends the rest.
constexpr std::size_t IMMEDIATE_QUERIES = 16;
// How long the kernel keeps an address it resolved as reachable.
constexpr auto RESOLVED_TIME = std::chrono::seconds(30);

}  // namespace

void traceNotSent(const NotSent& notSent)
{
    if (notSent.queries > 0) {
        trace("search: {} queries not sent, {} addresses never asked\r\n", notSent.queries, notSent.neverAsked);
    }
}

QuerySender::QuerySender(std::shared_ptr<Transport> transport, std::vector<uint8_t> query, QueryPace pace)
    : m_transport(std::move(transport)), m_query(std::move(query)), m_pace(pace)
{
}

QuerySender::~QuerySender()
{
    stop();
}

void QuerySender::stop()
{
    std::list<Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_pending);
        m_certain.clear();
        releaseHoldIfDrained();
    }
    m_wake.notify_one();
    for (const Pending& pending : dropped) {
        traceNotSent(countNotSent(pending));
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_transport.reset();
}

void QuerySender::enqueue(SearchId search, const std::vector<Target>& targets, uint32_t port, bool forgettable,
                          InterfaceIndex via, Asking asking)
{
    const Pending shape{search, port, forgettable, via, {}};
    Pending pending = shape;
    std::deque<Queued> immediate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (appendToQueued(search, targets, asking)) {
            return;
        }
        for (const Target& target : targets) {
            // A search that ends (searchDevice's 2 s) sends its own query, so
            // that it never waits for another search's turn. One request may
            // name an address in two spellings: each is its own target.
            if (forgettable || !m_certain.count({target.address, port})) {
                pending.targets.push_back({target, asking});
            }
        }
        for (const Queued& queued : pending.targets) {
            remember(pending, queued.target);
        }
        immediate = takeImmediate(pending);
        queue(std::move(pending));
    }
    sendImmediately(shape, std::move(immediate));
}

bool QuerySender::appendToQueued(SearchId search, const std::vector<Target>& targets, Asking asking)
{
    const auto queued =
        std::find_if(m_pending.begin(), m_pending.end(), [search](const Pending& p) { return p.search == search; });
    if (queued == m_pending.end()) {
        return false;
    }
    std::set<Target> waiting;
    for (const Queued& waitingQuery : queued->targets) {
        waiting.insert(waitingQuery.target);
    }
    for (const Target& target : targets) {
        if (!waiting.count(target)) {
            queued->targets.push_back({target, asking});
        }
    }
    return true;
}

std::deque<QuerySender::Queued> QuerySender::takeImmediate(Pending& pending)
{
    std::deque<Queued> immediate;
    if (!m_pending.empty() || m_sending > 0 || m_stopping) {
        return immediate;  // others wait their turn
    }
    const Clock::time_point now = Clock::now();
    while (!pending.targets.empty() && immediate.size() < IMMEDIATE_QUERIES &&
           mayLeave(pending.targets.front().target, now)) {
        if (!pending.forgettable) {
            m_certain.erase({pending.targets.front().target.address, pending.port});
        }
        immediate.push_back(std::move(pending.targets.front()));
        pending.targets.pop_front();
    }
    m_immediateLeaving = !immediate.empty();
    m_sending += m_immediateLeaving ? 1 : 0;
    return immediate;
}

void QuerySender::sendImmediately(const Pending& shape, std::deque<Queued> targets)
{
    if (targets.empty()) {
        return;
    }
    try {
        while (!targets.empty() &&
               m_transport->trySendData(targets.front().target.text, shape.port, m_query, shape.via)) {
            targets.pop_front();
        }
    } catch (const std::exception&) {
        // What did not leave goes back to the sender below, like a query that found no room.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_sending;
    m_immediateLeaving = false;
    // The sender waits for this batch; after a full pace it may also wait for
    // places that the queries put back below free again.
    m_wake.notify_one();
    if (targets.empty()) {
        notifyIfIdle();
        return;
    }
    // What could not leave at once goes first in the search's turn, ahead of the
    // rest it queued; it counts against the pace again when it leaves.
    for (const Queued& queued : targets) {
        m_unresolved.erase(queued.target.address);
    }
    const auto rest = std::find_if(m_pending.begin(), m_pending.end(),
                                   [&shape](const Pending& p) { return p.search == shape.search; });
    if (rest == m_pending.end()) {
        Pending pending = shape;
        for (Queued& queued : targets) {
            remember(pending, queued.target);
            pending.targets.push_back(std::move(queued));
        }
        queue(std::move(pending));
    } else {
        for (auto queued = targets.rbegin(); queued != targets.rend(); ++queued) {
            remember(*rest, queued->target);
            rest->targets.push_front(std::move(*queued));
        }
    }
}

void QuerySender::remember(const Pending& pending, const Target& target)
{
    if (!pending.forgettable && !target.isBroadcast()) {
        m_certain.insert({target.address, pending.port});
    }
}

NotSent QuerySender::countNotSent(const Pending& pending)
{
    NotSent notSent;
    notSent.queries = uint32_t(pending.targets.size());
    notSent.neverAsked = uint32_t(std::count_if(pending.targets.begin(), pending.targets.end(),
                                                [](const Queued& queued) { return queued.asking == Asking::first; }));
    return notSent;
}

void QuerySender::queue(Pending pending)
{
    if (pending.targets.empty() || m_stopping) {
        return;
    }
    // Started here, not with the sender: on Windows the library is pinned
    // only once an endpoint exists, and a thread of an unpinned library
    // could not be joined from its unloading.
    if (!m_thread.joinable()) {
        m_thread = std::thread(&QuerySender::run, this);
    }
    m_pending.push_back(std::move(pending));
    if (!m_hold && m_takeHold) {
        m_hold = m_takeHold();
    }
    m_wake.notify_one();
}

void QuerySender::holdWhileQueued(std::function<std::shared_ptr<void>()> take)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_takeHold = std::move(take);
}

void QuerySender::releaseHoldIfDrained()
{
    if (m_pending.empty()) {
        m_hold.reset();
    }
}

void QuerySender::notifyIfIdle()
{
    if (idle()) {
        m_idle.notify_all();
    }
}

NotSent QuerySender::forget(SearchId search)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto pending =
        std::find_if(m_pending.begin(), m_pending.end(), [search](const Pending& p) { return p.search == search; });
    if (pending == m_pending.end()) {
        return {};
    }
    if (!pending->forgettable) {
        for (const Queued& queued : pending->targets) {
            m_certain.erase({queued.target.address, pending->port});
        }
    }
    const NotSent notSent = countNotSent(*pending);
    m_pending.erase(pending);
    releaseHoldIfDrained();
    notifyIfIdle();
    return notSent;
}

void QuerySender::waitUntilIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return idle() || m_stopping; });
}

void QuerySender::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        Query query;
        if (m_pending.empty()) {
            releaseHoldIfDrained();
            m_idle.notify_all();
            m_wake.wait(lock);
        } else if (m_immediateLeaving) {
            m_wake.wait(lock);
        } else if (!takeNext(query)) {
            m_wake.wait_until(lock, m_nextSlot);
        } else {
            ++m_sending;
            lock.unlock();
            m_transport->sendData(query.target.text, query.port, m_query, query.via);
            lock.lock();
            --m_sending;
        }
    }
    m_idle.notify_all();
}

bool QuerySender::takeNext(Query& query)
{
    const Clock::time_point now = Clock::now();
    const auto turn = std::find_if(m_pending.begin(), m_pending.end(),
                                   [&](const Pending& p) { return mayLeave(p.targets.front().target, now); });
    if (turn == m_pending.end()) {
        // Every waiting query counts against a full pace: the oldest one counted
        // frees a place by this time at the latest, an answer sooner.
        m_nextSlot =
            m_unresolvedOrder.empty() ? now + m_pace.resolution : m_unresolvedOrder.front().first + m_pace.resolution;
        return false;
    }
    query = {std::move(turn->targets.front().target), turn->port, turn->via};
    turn->targets.pop_front();
    if (!turn->forgettable) {
        m_certain.erase({query.target.address, query.port});
    }
    // The search goes to the back of the line, or leaves it when it has sent everything.
    if (turn->targets.empty()) {
        m_pending.erase(turn);
    } else {
        m_pending.splice(m_pending.end(), m_pending, turn);
    }
    return true;
}

bool QuerySender::mayLeave(const Target& target, Clock::time_point now)
{
    if (!needsResolution(target, now)) {
        return true;
    }
    expireUnresolved(now);
    if (m_unresolved.count(target.address)) {
        return true;  // its address is being resolved already: no further entry
    }
    if (m_unresolved.size() >= m_pace.unresolved) {
        return false;
    }
    m_unresolved.emplace(target.address, now);
    m_unresolvedOrder.emplace_back(now, target.address);
    return true;
}

void QuerySender::expireUnresolved(Clock::time_point now)
{
    while (!m_unresolvedOrder.empty() && now - m_unresolvedOrder.front().first >= m_pace.resolution) {
        const auto& [sent, address] = m_unresolvedOrder.front();
        const auto counted = m_unresolved.find(address);
        if (counted != m_unresolved.end() && counted->second == sent) {
            m_unresolved.erase(counted);
        }
        m_unresolvedOrder.pop_front();
    }
}

// A broadcast needs no address resolution, so it is never held back by the pace.
bool QuerySender::needsResolution(const Target& target, Clock::time_point now) const
{
    if (target.isBroadcast()) {
        return false;
    }
    const auto answer = m_answered.find(target.address);
    return answer == m_answered.end() || now - answer->second > RESOLVED_TIME;
}

void QuerySender::answered(const std::vector<uint32_t>& senders)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_forgotAnswers > RESOLVED_TIME) {
        for (auto entry = m_answered.begin(); entry != m_answered.end();) {
            entry = now - entry->second > RESOLVED_TIME ? m_answered.erase(entry) : std::next(entry);
        }
        m_forgotAnswers = now;
    }
    bool placeFreed = false;
    for (const uint32_t sender : senders) {
        m_answered[sender] = now;
        // Replies to a broadcast find none counted: no second lookup each.
        placeFreed = (!m_unresolved.empty() && m_unresolved.erase(sender) > 0) || placeFreed;
    }
    // An answer frees its place in the pace at once.
    if (placeFreed && !m_pending.empty()) {
        m_wake.notify_one();
    }
}
