#include "querysender.h"

#include <algorithm>

#include "ipv4text.h"

namespace {

constexpr uint32_t BROADCAST = 0xFFFFFFFF;
// How long the kernel keeps an address it resolved as reachable.
constexpr auto RESOLVED_TIME = std::chrono::seconds(30);

// A broadcast needs no address resolution, so it is never held back by the pace.
bool isBroadcast(const std::string& target)
{
    return parseDottedDecimal(target) == BROADCAST;
}

}  // namespace

QuerySender::QuerySender(std::shared_ptr<Transport> transport, std::vector<uint8_t> query, QueryPace pace)
    : m_transport(std::move(transport)), m_query(std::move(query)), m_pace(pace), m_tokens(pace.burst),
      m_refilled(Clock::now())
{
}

QuerySender::~QuerySender()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_pending.clear();
        m_certain.clear();
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void QuerySender::enqueue(SearchId search, const std::vector<std::string>& targets, uint32_t port, bool forgettable)
{
    Pending pending{search, port, forgettable, {}};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& target : targets) {
            if (!m_certain.count({target, port})) {
                pending.targets.push_back(target);
            }
            if (!forgettable && !isBroadcast(target)) {
                m_certain.insert({target, port});
            }
        }
        if (pending.targets.empty()) {
            return;
        }
        // Started here, not with the sender: on Windows the library is pinned
        // only once an endpoint exists, and a thread of an unpinned library
        // could not be joined from its unloading.
        if (!m_thread.joinable()) {
            m_thread = std::thread(&QuerySender::run, this);
        }
        m_pending.push_back(std::move(pending));
    }
    m_wake.notify_one();
}

void QuerySender::forget(SearchId search)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.remove_if([this, search](const Pending& p) {
        if (p.search != search) {
            return false;
        }
        if (!p.forgettable) {
            for (const std::string& target : p.targets) {
                m_certain.erase({target, p.port});
            }
        }
        return true;
    });
    if (idle()) {
        m_idle.notify_all();
    }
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
            m_idle.notify_all();
            m_wake.wait(lock);
        } else if (!takeNext(query)) {
            m_wake.wait_until(lock, m_nextToken);
        } else {
            m_sending = true;
            lock.unlock();
            m_transport->sendData(query.target, query.port, m_query);
            lock.lock();
            m_sending = false;
        }
    }
    m_idle.notify_all();
}

bool QuerySender::takeNext(Query& query)
{
    const Clock::time_point now = Clock::now();
    refillTokens(now);
    const bool tokenLeft = m_tokens >= 1;
    const auto turn = std::find_if(m_pending.begin(), m_pending.end(),
                                   [&](const Pending& p) { return tokenLeft || !needsToken(p.targets.front(), now); });
    if (turn == m_pending.end()) {
        m_nextToken = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((1 - m_tokens) / m_pace.perSecond));
        return false;
    }
    query = {std::move(turn->targets.front()), turn->port};
    turn->targets.pop_front();
    if (!turn->forgettable) {
        m_certain.erase({query.target, query.port});
    }
    if (needsToken(query.target, now)) {
        m_tokens -= 1;
    }
    // The search goes to the back of the line, or leaves it when it has sent everything.
    if (turn->targets.empty()) {
        m_pending.erase(turn);
    } else {
        m_pending.splice(m_pending.end(), m_pending, turn);
    }
    return true;
}

void QuerySender::refillTokens(Clock::time_point now)
{
    const double elapsed = std::chrono::duration<double>(now - m_refilled).count();
    m_tokens = std::min(m_pace.burst, m_tokens + elapsed * m_pace.perSecond);
    m_refilled = now;
}

bool QuerySender::needsToken(const std::string& target, Clock::time_point now) const
{
    if (isBroadcast(target)) {
        return false;
    }
    const auto answer = m_answered.find(target);
    return answer == m_answered.end() || now - answer->second > RESOLVED_TIME;
}

void QuerySender::answered(const std::string& ip)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_forgotAnswers > RESOLVED_TIME) {
        for (auto entry = m_answered.begin(); entry != m_answered.end();) {
            entry = now - entry->second > RESOLVED_TIME ? m_answered.erase(entry) : std::next(entry);
        }
        m_forgotAnswers = now;
    }
    m_answered[ip] = now;
}
