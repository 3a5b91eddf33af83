#include "udphelper.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory_resource>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "../commondefine.h"
#include "../protocol/protocolanalysis.h"
#include "../replymemory.h"
#include "ipv4text.h"
#include "udpsocket.h"

namespace {

using nlohmann::json;

bool isRequestSpace(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return true;
    default:
        return false;
    }
}

// The values of a request that name targets; null names none.
std::vector<const json*> requestValues(const json& request)
{
    std::vector<const json*> values;
    if (request.is_array() || request.is_object()) {
        for (const json& value : request) {  // objects iterate in member-name order
            values.push_back(&value);
        }
    } else if (!request.is_null()) {
        values.push_back(&request);
    }
    return values;
}

ByteBuffer discoveryQuery()
{
    ByteBuffer query;
    ProtocolAnalysis::getAlphaByteArray(query, PACKET_MAGIC, -1, SEARCH_PACKET_TYPE, en_WHAT_SEARCH, 0, true, {});
    return query;
}

// The callback form of serchTerminal: each reply is described and handed to the
// callback at once, on the receive thread under m_mutx. The library's own
// searches never use it; tests, fuzzers and benchmarks do.
class ReceiveThreadCallbackSink : public ReplySink {
public:
    explicit ReceiveThreadCallbackSink(SearchCallback callBack) : m_callBack(std::move(callBack)) {}
    void requestFailed(uint8_t code, const std::string& text) override { invokeQuietly(m_callBack, code, text); }
    void repliesArrived(ReplyBatch replies) override
    {
        for (const SharedReply& reply : replies) {
            invokeQuietly(m_callBack, TK_OK, reply->description());
        }
    }

private:
    SearchCallback m_callBack;
};

SearchId nextSearchId()
{
    static std::atomic<SearchId> lastSearch{0};
    return ++lastSearch;
}

}  // namespace

// The replies of one received batch, gathered per search: each search then
// takes its own lock once for the batch rather than once a reply, which the
// receive threads and its callback thread would otherwise contend for. Each
// search's share is taken from the memory its replies were built in.
class UdpHelper::RoutedReplies {
public:
    RoutedReplies(std::pmr::memory_resource* memory, std::size_t mostReplies)
        : m_memory(memory), m_mostReplies(mostReplies)
    {
    }
    void add(const std::shared_ptr<ReplySink>& sink, const SharedReply& reply)
    {
        // A batch mostly goes to one search, or a few.
        auto entry = std::find_if(m_bySink.rbegin(), m_bySink.rend(),
                                  [&sink](const auto& routed) { return routed.first == sink; });
        if (entry == m_bySink.rend()) {
            m_bySink.emplace_back(sink, ReplyBatch(m_memory));
            entry = m_bySink.rbegin();
            entry->second.reserve(m_mostReplies);
        }
        entry->second.push_back(reply);
    }
    void deliver()
    {
        for (auto& [sink, replies] : m_bySink) {
            sink->repliesArrived(std::move(replies));
        }
    }

private:
    std::pmr::memory_resource* const m_memory;
    const std::size_t m_mostReplies;
    std::vector<std::pair<std::shared_ptr<ReplySink>, ReplyBatch>> m_bySink;
};

namespace {

// What stringToVectorIP returns, each text with the address it names: the only
// place a request's texts are read.
std::vector<Target> requestedTargets(std::string input, bool& ipFormatError, bool& jsonParseError)
{
    input.erase(std::remove_if(input.begin(), input.end(), isRequestSpace), input.end());
    if (input.empty()) {
        return {};
    }
    const json request = json::parse(input, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (request.is_discarded()) {
        jsonParseError = true;
        return {};
    }
    std::map<std::string, uint32_t> targets;  // distinct texts, in byte order
    for (const json* value : requestValues(request)) {
        if (!value->is_string()) {
            jsonParseError = true;
            return {};
        }
        const std::string& text = value->get_ref<const std::string&>();
        if (const std::optional<uint32_t> address = parseDottedDecimal(text)) {
            targets.emplace(text, *address);
        } else {
            ipFormatError = true;
        }
    }
    std::vector<Target> ordered;
    ordered.reserve(targets.size());
    for (const auto& [text, address] : targets) {
        ordered.push_back(Target{address, text});
    }
    return ordered;
}

}  // namespace

std::vector<std::string> stringToVectorIP(std::string input, bool& ipFormatError, bool& jsonParseError)
{
    std::vector<std::string> texts;
    for (Target& target : requestedTargets(std::move(input), ipFormatError, jsonParseError)) {
        texts.push_back(std::move(target.text));
    }
    return texts;
}

bool isValidIPv4(const std::string& ip)
{
    return parseDottedDecimal(ip).has_value();
}

// Out of line: the class interface's hosts link it.
UdpHelper::UdpHelper() = default;

UdpHelper::~UdpHelper()
{
    // The clock's steps queue queries and end searches: it stops first. The
    // sender stops sending and lets the transport go; then the transport stops
    // its receive threads, which tell the sender who answered and route to the
    // registrations; only then may the sender go.
    if (m_clock) {
        m_clock->stop();
    }
    if (m_sender) {
        m_sender->stop();
    }
    m_udp.reset();
    m_sender.reset();
}

void UdpHelper::init()
{
    init(std::make_shared<UdpSocket>());
}

void UdpHelper::init(std::shared_ptr<Transport> transport, QueryPace pace, std::shared_ptr<SearchClock> clock)
{
    transport->onReceive([this](const std::vector<ReceivedDatagram>& datagrams) { onDatagrams(datagrams); });
    auto sender = std::make_unique<QuerySender>(transport, discoveryQuery(), pace);
    std::lock_guard<std::mutex> lock(m_mutx);
    m_udp = std::move(transport);
    m_sender = std::move(sender);
    m_clock = std::move(clock);
}

SearchId UdpHelper::serchTerminal(const char* ipListStr, uint32_t port, SearchCallback callBack)
{
    return serchTerminal(ipListStr, port, std::make_shared<ReceiveThreadCallbackSink>(std::move(callBack)));
}

std::optional<std::vector<Target>> UdpHelper::requestTargets(const char* ipListStr, ReplySink& sink)
{
    bool ipFormatError = false;
    bool jsonParseError = false;
    std::vector<Target> targets = requestedTargets(ipListStr ? ipListStr : "", ipFormatError, jsonParseError);
    if (ipFormatError) {
        sink.requestFailed(TK_ERR_INVALID_PARAM, "IP format error");
        return std::nullopt;
    }
    if (jsonParseError) {
        sink.requestFailed(TK_ERR_JSON_EXCEPTION, "JSON parse error");
        return std::nullopt;
    }
    if (targets.empty()) {
        targets.push_back(Target{LIMITED_BROADCAST, UDP_BROADCAST_ADDRESS});
    }
    return targets;
}

// Decided before anything is registered: a search that cannot send leaves nothing behind.
bool UdpHelper::reportNoEndpoint(ReplySink& sink)
{
    if (m_udp && !m_udp->hasEndpoint()) {
        sink.requestFailed(TK_ERR_NETWORK, "No network socket could be opened");
        return true;
    }
    return false;
}

SearchId UdpHelper::serchTerminal(const char* ipListStr, uint32_t port, std::shared_ptr<ReplySink> sink)
{
    // Before the lock: retiring an endpoint waits for its receive thread, which
    // may be routing a reply under it. m_udp is set once, before any search.
    if (m_udp) {
        m_udp->followAddressChanges();
    }
    // No lock is held: the sink may call back into the library.
    const std::optional<std::vector<Target>> targets = requestTargets(ipListStr, *sink);
    // With no socket to send through, the search goes as on a LAN where nobody
    // answers: nothing is registered, sent or reported.
    if (!targets || (m_udp && !m_udp->hasEndpoint())) {
        return 0;
    }
    const Registration registration{nextSearchId(), sink};
    registerTargets(*targets, registration);
    if (m_sender) {
        m_sender->enqueue(registration.search, *targets, port, sink->endsByItself());
    }
    return registration.search;
}

std::optional<InterfaceIndex> UdpHelper::planInterface(const SearchPlan& plan, ReplySink& sink)
{
    if (plan.interfaceName.empty()) {
        return ANY_INTERFACE;
    }
    const std::optional<InterfaceIndex> found = m_udp ? m_udp->findInterface(plan.interfaceName) : std::nullopt;
    if (!found) {
        sink.requestFailed(TK_ERR_NOT_FOUND, "Unknown interface: " + plan.interfaceName);
    }
    return found;
}

SearchId UdpHelper::startPlanned(const SearchPlan& plan, std::shared_ptr<ReplySink> sink)
{
    if (m_udp) {
        m_udp->followAddressChanges();
    }
    const std::optional<std::vector<Target>> targets = requestTargets(plan.request.c_str(), *sink);
    const std::optional<InterfaceIndex> via = targets ? planInterface(plan, *sink) : std::nullopt;
    if (!targets || !via) {
        sink->ended(SearchEnd::requestError);
        return 0;
    }
    if (reportNoEndpoint(*sink)) {
        sink->ended(SearchEnd::noSocket);
        return 0;
    }
    PlannedSearch planned{sink, DEVICE_LISTENING_PORT, *via, false, *targets, {}};
    for (const Target& target : *targets) {
        if (target.isBroadcast()) {
            planned.broadcast = true;
        } else {
            planned.silent.insert(target.address);
        }
    }
    const SearchId search = nextSearchId();
    if (!registerPlanned(search, std::move(planned))) {
        sink->ended(SearchEnd::shutDown);
        return 0;
    }
    m_sender->enqueue(search, *targets, DEVICE_LISTENING_PORT, true, *via);
    scheduleSteps(search, plan);
    return search;
}

void UdpHelper::scheduleSteps(SearchId search, const SearchPlan& plan)
{
    const SearchClock::Clock::time_point start = m_clock->now();
    const SearchClock::Clock::time_point end = start + plan.timeout;
    for (unsigned query = 1; query < plan.queries && start + query * plan.spacing < end; ++query) {
        m_clock->at(start + query * plan.spacing, search, [this, search] { repeatQueries(search); });
    }
    m_clock->at(end, search, [this, search] { finishPlanned(search, SearchEnd::timedOut); });
}

void UdpHelper::repeatQueries(SearchId search)
{
    std::vector<Target> targets;
    uint32_t port = 0;
    InterfaceIndex via = ANY_INTERFACE;
    {
        std::lock_guard<std::mutex> lock(m_mutx);
        const auto entry = m_planned.find(search);
        if (entry == m_planned.end()) {
            return;
        }
        const PlannedSearch& planned = entry->second;
        for (const Target& target : planned.queried) {
            if (target.isBroadcast() || planned.silent.count(target.address)) {
                targets.push_back(target);
            }
        }
        port = planned.port;
        via = planned.via;
    }
    m_sender->enqueue(search, targets, port, true, via, Asking::again);
}

void UdpHelper::finishPlanned(SearchId search, SearchEnd reason)
{
    std::shared_ptr<ReplySink> sink;
    NotSent notSent;
    {
        std::lock_guard<std::mutex> lock(m_mutx);
        sink = unregisterPlanned(search, notSent);
    }
    if (!sink) {
        return;  // ended meanwhile
    }
    m_clock->forget(search);
    reportNotSent(notSent, sink.get());
    sink->ended(reason);
}

void UdpHelper::reportNotSent(const NotSent& notSent, ReplySink* sink)
{
    traceNotSent(notSent);
    if (sink && notSent.neverAsked > 0) {
        sink->notAsked(notSent.neverAsked);
    }
}

bool UdpHelper::registerPlanned(SearchId search, PlannedSearch planned)
{
    std::lock_guard<std::mutex> lock(m_mutx);
    if (m_plannedClosed) {
        return false;
    }
    if (planned.broadcast) {
        m_plannedBroadcasts.push_back(search);
    }
    for (const uint32_t address : planned.silent) {
        m_plannedAt[address].push_back(search);
    }
    m_planned.emplace(search, std::move(planned));
    return true;
}

std::shared_ptr<ReplySink> UdpHelper::unregisterPlanned(SearchId search, NotSent& notSent)
{
    const auto entry = m_planned.find(search);
    if (entry == m_planned.end()) {
        return nullptr;
    }
    // Under the lock, so that only the call that ends the search counts what
    // it left unsent.
    notSent = m_sender->forget(search);
    const auto without = [search](std::vector<SearchId>& searches) {
        searches.erase(std::remove(searches.begin(), searches.end(), search), searches.end());
    };
    without(m_plannedBroadcasts);
    for (const Target& target : entry->second.queried) {
        const auto at = m_plannedAt.find(target.address);
        if (at != m_plannedAt.end()) {
            without(at->second);
            if (at->second.empty()) {
                m_plannedAt.erase(at);
            }
        }
    }
    std::shared_ptr<ReplySink> sink = std::move(entry->second.sink);
    m_planned.erase(entry);
    return sink;
}

void UdpHelper::endPlannedSearches(SearchEnd reason)
{
    struct Ending {
        SearchId search = 0;
        std::shared_ptr<ReplySink> sink;
        NotSent notSent;
    };
    std::vector<Ending> ending;
    {
        std::lock_guard<std::mutex> lock(m_mutx);
        m_plannedClosed = true;
        while (!m_planned.empty()) {
            Ending end{m_planned.begin()->first, nullptr, {}};
            end.sink = unregisterPlanned(end.search, end.notSent);
            ending.push_back(std::move(end));
        }
    }
    for (const Ending& end : ending) {
        m_clock->forget(end.search);
        reportNotSent(end.notSent, end.sink.get());
        end.sink->endNow(reason);
    }
}

void UdpHelper::registerTargets(const std::vector<Target>& targets, const Registration& registration)
{
    // The searches replaced here go after the lock: the last reference to one
    // frees its queue and its descriptions, which the receive threads must not wait for.
    std::vector<std::shared_ptr<ReplySink>> replaced;
    std::lock_guard<std::mutex> lock(m_mutx);
    for (const Target& target : targets) {
        // Replies are matched by their sender's address; the query itself goes
        // out under the request's own text.
        if (!target.isBroadcast()) {
            registerDirected(target.address, registration, replaced);
        } else if (registration.sink->endsByItself()) {
            m_broadcastCollectors.push_back(registration);
        } else {
            replaced.push_back(std::exchange(m_serchResultCallBack, registration).sink);
        }
    }
}

void UdpHelper::registerDirected(uint32_t address, const Registration& registration,
                                 std::vector<std::shared_ptr<ReplySink>>& replaced)
{
    std::list<Registration>& waiting = m_callbacks[address];
    // A host polling a silent address with the same callback waits once, not once per poll.
    const void* callback = registration.sink->hostCallback();
    if (callback) {
        for (Registration& earlier : waiting) {
            if (earlier.sink->hostCallback() == callback) {
                replaced.push_back(std::exchange(earlier, registration).sink);
                return;
            }
        }
    }
    waiting.push_back(registration);
}

void UdpHelper::endSearch(SearchId search)
{
    if (m_clock) {
        m_clock->forget(search);
    }
    NotSent notSent;
    std::shared_ptr<ReplySink> planned;
    {
        std::lock_guard<std::mutex> lock(m_mutx);
        planned = unregisterPlanned(search, notSent);
        for (auto entry = m_callbacks.begin(); entry != m_callbacks.end();) {
            entry->second.remove_if([search](const Registration& r) { return r.search == search; });
            entry = entry->second.empty() ? m_callbacks.erase(entry) : std::next(entry);
        }
        m_broadcastCollectors.remove_if([search](const Registration& r) { return r.search == search; });
        if (m_serchResultCallBack.search == search) {
            m_serchResultCallBack = {};
        }
    }
    // Not a planned search (a planned one that ended already has nothing queued).
    if (!planned && m_sender) {
        notSent = m_sender->forget(search);
    }
    reportNotSent(notSent, planned.get());
}

void UdpHelper::waitUntilSent()
{
    if (m_sender) {
        m_sender->waitUntilIdle();
    }
}

void UdpHelper::holdWhileQueriesWait(std::function<std::shared_ptr<void>()> take)
{
    m_sender->holdWhileQueued(std::move(take));
}

void UdpHelper::closeInheritedSockets()
{
    if (m_udp) {
        m_udp->closeInheritedSockets();
    }
}

void UdpHelper::onDatagram(const std::vector<uint8_t>& datagram, const std::string& ip, InterfaceIndex arrival)
{
    onDatagrams({ReceivedDatagram{datagram.data(), datagram.size(), ip, arrival}});
}

void UdpHelper::onDatagrams(const std::vector<ReceivedDatagram>& datagrams)
{
    // Each sender's text is read once, here; from then on it is a number.
    std::vector<std::optional<uint32_t>> senders;
    senders.reserve(datagrams.size());
    std::vector<uint32_t> answered;
    answered.reserve(datagrams.size());
    for (const ReceivedDatagram& datagram : datagrams) {
        senders.push_back(parseDottedDecimal(datagram.sender));
        if (senders.back()) {
            answered.push_back(*senders.back());
        }
    }
    if (m_sender) {
        m_sender->answered(answered);
    }
    // Built before the lock, which is then taken once for the whole batch.
    std::pmr::memory_resource* const memory = ReplyMemory::forBuilding();
    const std::pmr::polymorphic_allocator<Reply> allocator(memory);
    std::vector<Arrived> replies;
    replies.reserve(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const ReceivedDatagram& datagram = datagrams[i];
        Header header;
        if (ProtocolAnalysis::analysisHeader(datagram.bytes, datagram.size, header) &&
            header.type == SEARCH_PACKET_TYPE) {
            const std::string_view body(reinterpret_cast<const char*>(datagram.bytes) + PACKET_HEADER_SIZE,
                                        header.length);
            replies.push_back(Arrived{std::allocate_shared<Reply>(allocator, body, datagram.sender, memory), senders[i],
                                      datagram.arrival});
        }
    }
    if (replies.empty()) {
        return;
    }
    RoutedReplies routed(memory, replies.size());
    std::lock_guard<std::mutex> lock(m_mutx);
    for (const Arrived& arrived : replies) {
        returnData(arrived, routed);
    }
    replies.clear();  // the searches' own references stay (see ReplySink::repliesArrived)
    routed.deliver();
}

void UdpHelper::returnData(const Arrived& arrived, RoutedReplies& routed)
{
    returnPlanned(arrived, routed);
    const SharedReply& reply = arrived.reply;
    const auto entry = arrived.sender ? m_callbacks.find(*arrived.sender) : m_callbacks.end();
    if (entry != m_callbacks.end()) {
        // The first reply answers every search that asked this address.
        const std::list<Registration> waiting = std::move(entry->second);
        m_callbacks.erase(entry);
        for (const Registration& registration : waiting) {
            routed.add(registration.sink, reply);
        }
        return;
    }
    if (m_serchResultCallBack.sink) {
        routed.add(m_serchResultCallBack.sink, reply);
    }
    for (const Registration& collector : m_broadcastCollectors) {
        routed.add(collector.sink, reply);
    }
}

// Planned searches see every reply meant for them, beside whatever the other
// searches get: a broadcast one each reply, one by address each reply of its
// addresses, as long as the reply arrived on the search's interface.
void UdpHelper::returnPlanned(const Arrived& arrived, RoutedReplies& routed)
{
    if (m_planned.empty()) {
        return;
    }
    const auto arrivedFor = [&arrived](const PlannedSearch& planned) {
        return planned.via == ANY_INTERFACE || planned.via == arrived.arrival;
    };
    const SharedReply& reply = arrived.reply;
    for (const SearchId search : m_plannedBroadcasts) {
        const PlannedSearch& planned = m_planned.at(search);
        if (arrivedFor(planned)) {
            routed.add(planned.sink, reply);
        }
    }
    const auto entry = arrived.sender ? m_plannedAt.find(*arrived.sender) : m_plannedAt.end();
    if (entry == m_plannedAt.end()) {
        return;
    }
    for (const SearchId search : entry->second) {
        PlannedSearch& planned = m_planned.at(search);
        if (!arrivedFor(planned)) {
            continue;
        }
        if (!planned.broadcast) {
            routed.add(planned.sink, reply);
        }
        answeredPlanned(search, planned, *arrived.sender);
    }
}

void UdpHelper::answeredPlanned(SearchId search, PlannedSearch& planned, uint32_t address)
{
    if (planned.silent.erase(address) && planned.silent.empty() && !planned.broadcast) {
        // Ending takes this lock: the clock's thread does it.
        m_clock->at(m_clock->now(), search, [this, search] { finishPlanned(search, SearchEnd::allAnswered); });
    }
}
