#include "udpsocket.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <set>
#include <thread>

#include "ipv4text.h"

const std::chrono::milliseconds FAILED_RECEIVE_PAUSE{20};

int pollSockets(pollfd* sockets, unsigned count)
{
    return poll(sockets, nfds_t(count), -1);
}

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
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (flags & IFF_UP) && (flags & IFF_BROADCAST) &&
            !(flags & IFF_LOOPBACK)) {
            if (const unsigned index = if_nametoindex(entry->ifa_name)) {
                indexes.insert(index);
            }
        }
    }
    freeifaddrs(list);
    return indexes;
}

// Enough sockets share the port that their buffers together hold what the
// library asks for: a burst of about 20,000 replies waits in the kernel even
// while the receive threads get no processor (a busy or virtual machine, or the
// first search of a process, whose threads and memory are all new). The kernel
// spreads senders by a hash, so no socket's share of a 10,000-reply burst comes
// near a stock socket's 330. A stock rmem_max grants 416 KiB per socket, so it
// takes the most sockets (26 MiB in all); a privileged socket needs no other.
constexpr int SHARED_BUFFER_BYTES = RECEIVE_BUFFER_BYTES;
constexpr unsigned MAX_SHARING_SOCKETS = 64;
// Receive threads drain the shared port side by side, the endpoint's included:
// one per CPU, up to this many.
constexpr unsigned MAX_RECEIVE_THREADS = 8;

bool allowPortSharing(XUdp& udp)
{
    const int allow = 1;
    return setsockopt(int(udp.usock), SOL_SOCKET, SO_REUSEPORT, &allow, sizeof(allow)) == 0;
}

bool sharesPort(XUdp& udp)
{
    int shared = 0;
    socklen_t length = sizeof(shared);
    return getsockopt(int(udp.usock), SOL_SOCKET, SO_REUSEPORT, &shared, &length) == 0 && shared;
}

int grantedReceiveBuffer(XUdp& udp)
{
    int granted = 0;
    socklen_t length = sizeof(granted);
    getsockopt(int(udp.usock), SOL_SOCKET, SO_RCVBUF, &granted, &length);
    return granted;
}

// How many sockets, the endpoint included, share a port whose endpoint was granted granted bytes.
unsigned sharingSockets(int granted)
{
    const int each = std::max(granted, 1);
    return std::clamp(unsigned((SHARED_BUFFER_BYTES + each - 1) / each), 1u, MAX_SHARING_SOCKETS);
}

// Every query to an address still being resolved holds its share of the send
// buffer until the resolution ends, up to about 3 s. Unprivileged, the kernel
// grants twice net.core.wmem_max (425,984 bytes on a stock system): room for
// about 500 queries, more than the sender's pace lets wait.
constexpr int SEND_BUFFER_BYTES = 4 * 1024 * 1024;

void enlargeSendBuffer(XUdp& udp)
{
    if (setsockopt(int(udp.usock), SOL_SOCKET, SO_SNDBUFFORCE, &SEND_BUFFER_BYTES, sizeof(SEND_BUFFER_BYTES)) != 0) {
        setsockopt(int(udp.usock), SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof(SEND_BUFFER_BYTES));
    }
}

// Each datagram then comes with the interface it arrived on (DatagramBatch::arrivals).
void reportArrivalInterface(XUdp& udp)
{
    const int report = 1;
    setsockopt(int(udp.usock), IPPROTO_IP, IP_PKTINFO, &report, sizeof(report));
}

// A socket that receives on port beside the endpoint; null when it cannot join.
std::shared_ptr<XUdp> openListener(uint16_t port)
{
    auto udp = std::make_shared<XUdp>();
    if (udp->CreateSocket() != 0 || !allowPortSharing(*udp) || !udp->Bind("", port)) {
        return nullptr;
    }
    udp->SetRecvBufferSize(RECEIVE_BUFFER_BYTES);
    reportArrivalInterface(*udp);
    return udp;
}

// An address labelled eth0:1 belongs to eth0; interface names never hold ':'.
std::string deviceName(const char* label)
{
    const std::string name = label;
    return name.substr(0, name.find(':'));
}

bool holdsAddress(const ifaddrs& entry, uint32_t address)
{
    return ntohl(reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr.s_addr) == address;
}

}  // namespace

// The kernel sends a broadcast out of one interface only, the routing table's
// choice; sent once through each, it reaches every network the host is on.
// Without such an interface the routing table decides, as for any destination.
std::vector<unsigned> outgoingInterfaces(const std::string& ip, InterfaceIndex via)
{
    if (via != ANY_INTERFACE) {
        return {via};
    }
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
    enlargeSendBuffer(*udp);
    reportArrivalInterface(*udp);
    // Shared only after the port was chosen without sharing, so it is a port no
    // other socket had; the kernel spreads senders over the sharing sockets.
    if (sharingSockets(udp->SetRecvBufferSize(RECEIVE_BUFFER_BYTES)) > 1) {
        allowPortSharing(*udp);
    }
    return {{"1", {udp, ANY_INTERFACE}}};
}

// The listeners are dealt out over the receive threads besides the endpoint's.
std::vector<UdpSocket::ListenerGroup> UdpSocket::openListeners(const Endpoints& endpoints)
{
    const auto endpoint = endpoints.find("1");
    if (endpoint == endpoints.end() || !sharesPort(*endpoint->second.udp)) {
        return {};
    }
    XUdp& shared = *endpoint->second.udp;
    const unsigned sockets = sharingSockets(grantedReceiveBuffer(shared));
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, MAX_RECEIVE_THREADS) - 1;
    std::vector<ListenerGroup> groups(std::min(threads, sockets - 1));
    for (unsigned k = 1; k < sockets; ++k) {
        if (std::shared_ptr<XUdp> listener = openListener(shared.bindPort)) {
            groups[k % groups.size()].push_back(std::move(listener));
        }
    }
    return groups;
}

// The any-address socket receives on every address the host gains, and each
// broadcast looks at the interfaces afresh. An endpoint that could not be opened
// (no descriptor left, say) is tried again by the next search.
void UdpSocket::followAddressChanges()
{
    std::lock_guard<std::mutex> lock(m_followMutex);
    if (!hasEndpoint()) {
        openAll();
    }
}

// Every IPv4 address of an interface is listed under its name, so an interface
// that is down or has no IPv4 address, which nothing could be sent through, is
// not found. A text that reads as an address is only an address.
std::optional<InterfaceIndex> UdpSocket::findInterface(const std::string& nameOrAddress)
{
    const std::optional<uint32_t> address = parseDottedDecimal(nameOrAddress);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<InterfaceIndex> found;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        const std::string name = deviceName(entry->ifa_name);
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
            (address ? holdsAddress(*entry, *address) : name == nameOrAddress)) {
            if (const unsigned index = if_nametoindex(name.c_str())) {
                found = index;
            }
        }
    }
    freeifaddrs(list);
    return found;
}
