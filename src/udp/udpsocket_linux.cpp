#include "udpsocket.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <set>

#include "ipv4text.h"

const std::chrono::milliseconds FAILED_RECEIVE_PAUSE{20};

namespace {

// Interfaces that are up, can broadcast, are not loopback and hold an IPv4
// address, by index, each once however many addresses it holds.
std::set<unsigned> broadcastInterfaces()
{
    std::set<unsigned> indexes;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return indexes;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (flags & IFF_UP) &&
            (flags & IFF_BROADCAST) && !(flags & IFF_LOOPBACK)) {
            if (const unsigned index = if_nametoindex(entry->ifa_name)) {
                indexes.insert(index);
            }
        }
    }
    freeifaddrs(list);
    return indexes;
}

}  // namespace

// The kernel sends a broadcast out of one interface only, the routing table's
// choice; sent once through each, it reaches every network the host is on.
// Without such an interface the routing table decides, as for any destination.
std::vector<unsigned> outgoingInterfaces(const std::string& ip)
{
    if (parseDottedDecimal(ip) == INADDR_BROADCAST) {
        const std::set<unsigned> interfaces = broadcastInterfaces();
        if (!interfaces.empty()) {
            return {interfaces.begin(), interfaces.end()};
        }
    }
    return {0};
}

// Linux: one endpoint on the any-address and a system-chosen port, keyed "1".
UdpSocket::Endpoints UdpSocket::openEndpoints()
{
    auto udp = std::make_shared<XUdp>();
    if (udp->CreateSocket() != 0 || !udp->Bind("", 0)) {
        return {};
    }
    udp->SetRecvBufferSize(RECEIVE_BUFFER_BYTES);
    return {{"1", udp}};
}

// The any-address socket receives on every address the host gains, and each
// broadcast looks at the interfaces afresh.
void UdpSocket::followAddressChanges() {}
