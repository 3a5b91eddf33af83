#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum EnumUdpInitState : int32_t {
    normal = 0,
    error = -1,
};

// An interface by its index (Linux: the kernel's interface index; Windows: the
// adapter's IfIndex). 0 stands for every interface, or for one not known.
using InterfaceIndex = unsigned;
constexpr InterfaceIndex ANY_INTERFACE = 0;

// One received datagram. Its bytes belong to the receive batch and last only
// while the callback runs.
struct ReceivedDatagram {
    const uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::string sender;  // dotted decimal, no port
    InterfaceIndex arrival = ANY_INTERFACE;
};

// Called once per receive batch, on a receive thread, with its datagrams in
// arrival order: whatever it locks is taken once per batch, not per datagram,
// so receive threads draining a burst side by side do not queue on each other.
using ReceiveCallback = std::function<void(const std::vector<ReceivedDatagram>&)>;

// What the coordinator needs from the network: UdpSocket on the wire, a
// recording fake in tests.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends bytes to ip and the low 16 bits of port, through the interface via
    // only unless it is ANY_INTERFACE; error, and nothing sent, when there is no
    // socket to send through: none at all, or none on via (Windows, where each
    // socket is bound to an address of one adapter: that adapter went away).
    // May wait for room in the send buffer: called on the query sender's thread only.
    virtual EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> bytes,
                                      InterfaceIndex via) = 0;
    // Sends bytes from the calling thread when that cannot wait: true once they
    // went out (or failed for good); false when any of them would have had to
    // wait for room, there is no socket to send through (as for sendData), or
    // the transport cannot send without possibly waiting.
    // What already went out before a false stays out.
    virtual bool trySendData(const std::string&, uint32_t, const std::vector<uint8_t>&, InterfaceIndex)
    {
        return false;
    }
    // The interface with that name, or holding that IPv4 address (dotted
    // decimal); nullopt when the host has none such now.
    virtual std::optional<InterfaceIndex> findInterface(const std::string&) { return std::nullopt; }
    // Whether there is a socket to send through, so that a search can fail
    // before it registers anything.
    virtual bool hasEndpoint() = 0;
    // Every datagram received from now on goes to resultCallBack; empty drops them.
    virtual void onReceive(ReceiveCallback resultCallBack) = 0;
    // Brings the transport up to date with the host's addresses, where it
    // follows them; called before each search, with no lock held.
    virtual void followAddressChanges() {}
    // In a child process after fork, where the receive threads do not exist:
    // closes the child's copies of the sockets, taking no lock.
    virtual void closeInheritedSockets() {}
};
