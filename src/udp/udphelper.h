#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "querysender.h"
#include "reply.h"
#include "transport.h"

// Turns a search request (a JSON text of IPv4 address texts) into its targets:
// distinct texts in ascending byte order. Malformed JSON or a non-text value sets
// jsonParseError and yields nothing; an invalid address sets ipFormatError and is
// skipped. The flags are only ever set, never cleared.
std::vector<std::string> stringToVectorIP(std::string input, bool& ipFormatError, bool& jsonParseError);

// Dotted-decimal with exactly four segments of digits, each at most 255.
// Leading zeros and one trailing dot are accepted.
bool isValidIPv4(const std::string& ip);

// The reply's JSON object (or null) with "ip" set to the sender, serialised
// compactly; any other body, or one nested deeper than MAX_JSON_NESTING, is
// passed on unchanged.
std::string describeReply(const std::string& body, const std::string& ip);
// The same through an nlohmann tree, for every body: what defines the text.
// describeReply takes a shorter way where it can give the same bytes.
std::string describeReplyByParsing(const std::string& body, const std::string& ip);

// Registers each search and hands its queries to the sender, and routes every
// reply to the searches waiting for its sender, or else to the latest broadcast
// search. Routing only queues the reply with each search's sink; no search's
// code runs under the lock, and no search waits for its queries to go out.
class UdpHelper {
public:
    UdpHelper() = default;
    ~UdpHelper();
    UdpHelper(const UdpHelper&) = delete;
    UdpHelper& operator=(const UdpHelper&) = delete;

    // Opens the UDP transport and starts receiving. Until then searches send nothing.
    void init();
    // The same over another transport and at another pace (tests).
    void init(std::shared_ptr<Transport> transport, QueryPace pace = {});
    // Registers sink under every target and queues one query to each; the
    // queries go out after this returns, registration first. A malformed
    // request reaches sink->requestFailed (code 3 or 16) before this returns,
    // and nothing is registered or sent; so does a transport with no socket to
    // send through (code 35), and nothing stays registered.
    SearchId serchTerminal(const char* ipListStr, uint32_t port, std::shared_ptr<ReplySink> sink);
    // The same for a caller that only records: callBack gets each description on
    // the receive thread, under the coordinator's lock.
    SearchId serchTerminal(const char* ipListStr, uint32_t port, SearchCallback callBack);
    // Removes what search still has registered, and drops its queries that have
    // not gone out: no reply reaches it afterwards.
    void endSearch(SearchId search);
    // Waits until every query queued so far has gone out or was dropped (tests).
    void waitUntilSent();
    // In a child process after fork: closes the child's copies of the sockets.
    // Takes no lock, since a thread the child does not have may have held it.
    void closeInheritedSockets();
    // The receive handler: one datagram, its sender's address and the interface it arrived on.
    void onDatagram(std::vector<uint8_t> datagram, const std::string& ip, InterfaceIndex arrival);

private:
    struct Registration {
        SearchId search = 0;
        std::shared_ptr<ReplySink> sink;
    };

    void returnData(const SharedReply& reply);

    // Under m_mutx: registers for each target.
    void registerTargets(const std::vector<std::string>& targets, const Registration& registration);
    void registerDirected(const std::string& target, const Registration& registration);

    std::mutex m_mutx;  // guards everything below
    std::shared_ptr<Transport> m_udp;
    Registration m_serchResultCallBack;             // the latest broadcast search that has no end of its own
    std::list<Registration> m_broadcastCollectors;  // broadcast searches that end by themselves
    std::map<std::string, std::list<Registration>> m_callbacks;
    // Set in init beside m_udp; sends without m_mutx, which only guards registrations.
    std::unique_ptr<QuerySender> m_sender;
};
