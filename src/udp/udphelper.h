#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <set>
#include <string>
#include <vector>

#include "querysender.h"
#include "../reply.h"
#include "searchclock.h"
#include "searchplan.h"
#include "transport.h"

// Turns a search request (a JSON text of IPv4 address texts) into its targets:
// distinct texts in ascending byte order. Malformed JSON or a non-text value sets
// jsonParseError and yields nothing; an invalid address sets ipFormatError and is
// skipped. The flags are only ever set, never cleared.
std::vector<std::string> stringToVectorIP(std::string input, bool& ipFormatError, bool& jsonParseError);

// Dotted-decimal with exactly four segments of digits, each at most 255.
// Leading zeros and one trailing dot are accepted.
bool isValidIPv4(const std::string& ip);

// The coordinator of searches: registers each search and hands its queries to
// the sender, and routes every reply to the searches waiting for its sender, or
// else to the latest broadcast search. Routing only queues the reply with each
// search's sink; no search's code runs under the lock, and no search waits for
// its queries to go out.
class UdpHelper {
public:
    UdpHelper();
    ~UdpHelper();
    UdpHelper(const UdpHelper&) = delete;
    UdpHelper& operator=(const UdpHelper&) = delete;

    // Opens the UDP transport and starts receiving. Until then searches send nothing.
    void init();
    // The same over another transport, at another pace and on another clock (tests).
    void init(std::shared_ptr<Transport> transport, QueryPace pace = {},
              std::shared_ptr<SearchClock> clock = std::make_shared<SearchClock>());
    // Registers sink under every target and queues one query to each; the
    // queries go out after this returns, registration first. A malformed
    // request reaches sink->requestFailed (code 3 or 16) before this returns,
    // and nothing is registered or sent. With no socket to send through nothing
    // is registered or sent either, and nothing is reported: no reply comes.
    SearchId serchTerminal(const char* ipListStr, uint32_t port, std::shared_ptr<ReplySink> sink);
    // The same with a callback instead of a sink (tests, fuzzers, benchmarks):
    // callBack gets each description, built on the receive thread, under the
    // coordinator's lock.
    SearchId serchTerminal(const char* ipListStr, uint32_t port, SearchCallback callBack);
    // Starts a search that ends by itself, as plan says. Its queries go out now
    // and again, plan.spacing apart, to the targets that have not answered yet (a
    // broadcast in full); until it ends, every reply from its targets (from
    // anyone, for a broadcast) that arrived on its interface reaches sink,
    // whatever other searches do. Its end reaches sink->ended on the clock's
    // thread; a request error, an unknown interface or no socket reach
    // sink->requestFailed and sink->ended before this returns, and nothing is
    // registered or sent.
    SearchId startPlanned(const SearchPlan& plan, std::shared_ptr<ReplySink> sink);
    // Removes what search still has registered, and drops its queries that have
    // not gone out and its timed steps: no reply reaches it afterwards.
    void endSearch(SearchId search);
    // Ends every search that startPlanned made, with reason: each sink's endNow,
    // on this thread. A planned search that starts afterwards ends at once,
    // with reason shutDown (the coordinator is being shut down).
    void endPlannedSearches(SearchEnd reason);
    // Waits until every query queued so far has gone out or was dropped (tests).
    void waitUntilSent();
    // After init: what take gives is kept while queries wait to go out
    // (QuerySender::holdWhileQueued).
    void holdWhileQueriesWait(std::function<std::shared_ptr<void>()> take);
    // In a child process after fork: closes the child's copies of the sockets.
    // Takes no lock, since a thread the child does not have may have held it.
    void closeInheritedSockets();
    // The receive handler: one batch of datagrams, each with its sender's
    // address and the interface it arrived on.
    void onDatagrams(const std::vector<ReceivedDatagram>& datagrams);
    // The same for a batch of one.
    void onDatagram(const std::vector<uint8_t>& datagram, const std::string& ip, InterfaceIndex arrival);

private:
    struct Registration {
        SearchId search = 0;
        std::shared_ptr<ReplySink> sink;
    };

    // One of startPlanned's searches.
    struct PlannedSearch {
        std::shared_ptr<ReplySink> sink;
        uint32_t port = 0;
        InterfaceIndex via = ANY_INTERFACE;
        bool broadcast = false;
        std::vector<Target> queried;  // the request's targets
        std::set<uint32_t> silent;    // the addresses among them that have not answered
    };

    // The request's targets (the broadcast address for none); a malformed one
    // reaches sink->requestFailed, with no lock held, and gives nullopt.
    static std::optional<std::vector<Target>> requestTargets(const char* ipListStr, ReplySink& sink);
    // The interface a plan names; nullopt, reported to sink, when the host has none such.
    std::optional<InterfaceIndex> planInterface(const SearchPlan& plan, ReplySink& sink);
    bool reportNoEndpoint(ReplySink& sink);
    class RoutedReplies;
    // One received reply and the address it came from.
    struct Arrived {
        SharedReply reply;
        std::optional<uint32_t> sender;  // nothing for a sender text that names no address
        InterfaceIndex arrival = ANY_INTERFACE;
    };
    // Under m_mutx: the searches a reply is for, gathered in routed.
    void returnData(const Arrived& arrived, RoutedReplies& routed);
    void returnPlanned(const Arrived& arrived, RoutedReplies& routed);
    void answeredPlanned(SearchId search, PlannedSearch& planned, uint32_t address);

    // Registers for each target.
    void registerTargets(const std::vector<Target>& targets, const Registration& registration);
    // Under m_mutx; a registration it replaces goes into replaced, to be let go after the lock.
    void registerDirected(uint32_t address, const Registration& registration,
                          std::vector<std::shared_ptr<ReplySink>>& replaced);
    // False, registering nothing, once endPlannedSearches has run.
    bool registerPlanned(SearchId search, PlannedSearch planned);
    // Under m_mutx: takes search out of the planned registrations and drops
    // its queries not sent yet, counting them in notSent (one end, one
    // count); null when it is not there.
    std::shared_ptr<ReplySink> unregisterPlanned(SearchId search, NotSent& notSent);
    // The end of a planned search as its sink learns it, with no lock held.
    static void reportNotSent(const NotSent& notSent, ReplySink* sink);
    // The clock's steps of a planned search.
    void scheduleSteps(SearchId search, const SearchPlan& plan);
    void repeatQueries(SearchId search);
    void finishPlanned(SearchId search, SearchEnd reason);

    std::mutex m_mutx;  // guards everything below
    std::shared_ptr<Transport> m_udp;
    Registration m_serchResultCallBack;                       // the latest broadcast search that has no end of its own
    std::list<Registration> m_broadcastCollectors;            // broadcast searches that end by themselves
    std::map<uint32_t, std::list<Registration>> m_callbacks;  // by address
    std::map<SearchId, PlannedSearch> m_planned;
    std::unordered_map<uint32_t, std::vector<SearchId>> m_plannedAt;  // planned searches by address asked
    std::vector<SearchId> m_plannedBroadcasts;
    bool m_plannedClosed = false;  // endPlannedSearches ran
    // Set in init beside m_udp; sends without m_mutx, which only guards registrations.
    std::unique_ptr<QuerySender> m_sender;
    std::shared_ptr<SearchClock> m_clock;
};
